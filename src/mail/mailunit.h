// The MIME library: header field utilities, transfer encodings, content
// types, the message model, parsing and composition. Namespace mail.
// Plain C++20; bytes are std::string / std::string_view, never converted.
#pragma once

#include "mail/codecs.h"
#include "mail/contenttypes.h"
#include "mail/headerutil.h"
#include "mail/linesplitter.h"
#include "mail/mailerror.h"
#include "mail/stringlist.h"
#include "mail/message.h"
