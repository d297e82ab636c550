// The file name a MIME part carries, as the lists of attachments show it.
#pragma once

#include <optional>
#include <string>

typedef struct _GMimeObject GMimeObject;

namespace lw::mail {

// The Content-Disposition's filename, else the Content-Type's name, as
// UTF-8; none when the part names no file. A Content-Type GMime cannot
// read (no slash, as in `application-x-gzip; name="document.xml.gz"`)
// still gives its name, read from the header as written.
std::optional<std::string> part_file_name(GMimeObject* part);

}  // namespace lw::mail
