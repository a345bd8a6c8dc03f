// Where the program's data files are (sound, icon file, guide).
#pragma once
#include <QString>

namespace mavik {

// The file name beside the executable in programFolder when it exists there
// (a build tree, a program unpacked into one folder), else the one of the
// installed data folder, ../share/mavik relative to programFolder, when it
// exists there. When neither exists, the path beside the executable (what
// an error then names). With the logging category "mavik.files" enabled
// (QT_LOGGING_RULES="mavik.files.debug=true") each lookup is logged.
QString FindDataFile(const QString& programFolder, const QString& name);

}  // namespace mavik
