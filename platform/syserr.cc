#include "platform/syserr.h"

#include <cstdio>
#include <cstring>

namespace platform {

const char *systemErrorText(int code, char *buf, size_t size) {
  if (!buf || size == 0) return "";
  // GNU strerror_r may return a static text instead of filling buf.
  const char *text = strerror_r(code, buf, size);
  if (text != buf) snprintf(buf, size, "%s", text ? text : "Unknown error");
  return buf;
}

}  // namespace platform
