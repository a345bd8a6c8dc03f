// The MIME library: header field utilities, transfer encodings, content
// types, the message model, parsing and composition. Namespace mail.
#pragma once
