#pragma once

// A folder made unwritable for a test, as a read-only mount or a full disk
// would leave it: nothing can be created, replaced or written in it.

#include <QString>
#include <QStringList>

namespace mavik::test {

// Makes folder and the files in it unwritable for as long as it lives: mode
// 0500/0400 for a user; the immutable attribute (chattr +i) for root, whom
// modes do not stop. Why() says what failed (then nothing was changed).
class ReadOnlyFolder {
 public:
  explicit ReadOnlyFolder(const QString& folder);
  ~ReadOnlyFolder();
  ReadOnlyFolder(const ReadOnlyFolder&) = delete;
  ReadOnlyFolder& operator=(const ReadOnlyFolder&) = delete;

  // Empty when the folder is unwritable.
  QString Why() const { return Why_; }

 private:
  bool Chattr(const char* change) const;

  QString Folder_;
  QStringList Paths_;
  bool Root_;
  QString Why_;
};

}  // namespace mavik::test
