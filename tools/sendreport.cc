/*
 * Decides from the toolkit's transfer report whether every sent instance was kept, reading it line
 * by line. keyAndValue splits each line at its first colon; a "Number" key opens a new instance,
 * and a "DIMSE Status" value is read by parseStatus and judged by storeStatusAccepted.
 * everyStoreAccepted stops at the first fault, so problem names only that one.
 */
#include "tools/sendreport.h"

#include <cstdio>
#include <cstring>

namespace {

constexpr char kInstanceKey[] = "Number";
constexpr char kStatusKey[] = "DIMSE Status";

bool blank(char c) { return c == ' ' || c == '\t' || c == '\r'; }

// The line's key (before its first ':', blanks around it dropped) and the
// value after it (blanks before it dropped); false without a ':'.
bool keyAndValue(const std::string &line, std::string *key, std::string *value) {
  const size_t colon = line.find(':');
  if (colon == std::string::npos) return false;
  size_t b = 0, e = colon;
  while (b < e && blank(line[b])) ++b;
  while (e > b && blank(line[e - 1])) --e;
  *key = line.substr(b, e - b);
  size_t v = colon + 1;
  while (v < line.size() && blank(line[v])) ++v;
  *value = line.substr(v);
  return true;
}

int hexDigit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// "0xhhhh", alone or followed by a blank; false for anything else.
bool parseStatus(const std::string &value, unsigned *status) {
  // Exactly "0x" and four hex digits, then nothing or a blank: "0xB000 (Warning)" gives 0xB000,
  // while "0x00001" or "0x12" is refused.
  if (value.size() < 6 || value[0] != '0' || (value[1] != 'x' && value[1] != 'X')) return false;
  if (value.size() > 6 && !blank(value[6])) return false;
  unsigned s = 0;
  for (size_t i = 2; i < 6; ++i) {
    const int d = hexDigit(value[i]);
    if (d < 0) return false;
    s = s * 16 + static_cast<unsigned>(d);
  }
  *status = s;
  return true;
}

}  // namespace

bool storeStatusAccepted(unsigned status) {
  // The mask keeps the high byte: 0xB007 & 0xff00 is 0xB000 and is accepted, 0xA700 is not.
  return status == 0x0000 || status == 0x0001 || (status & 0xff00) == 0xb000;
}

bool everyStoreAccepted(const char *text, size_t size, std::string *problem) {
  problem->clear();
  int instances = 0;
  // current: an instance block has begun; currentHasStatus: that block holds a status. A second
  // status in one block is checked again, not refused.
  bool current = false, currentHasStatus = false;
  auto fail = [&](const std::string &why) {
    *problem = why;
    return false;
  };
  size_t at = 0;
  while (at < size) {
    const char *end = static_cast<const char *>(memchr(text + at, '\n', size - at));
    const size_t length = end ? static_cast<size_t>(end - (text + at)) : size - at;
    const std::string line(text + at, length);
    // Skips the newline; after a last line without one, at passes size and the loop ends.
    at += length + 1;
    std::string key, value;
    if (!keyAndValue(line, &key, &value)) continue;
    if (key == kInstanceKey) {
      // The previous instance is judged when the next one begins.
      if (current && !currentHasStatus) return fail("instance " + std::to_string(instances) + " has no response status");
      ++instances;
      current = true;
      currentHasStatus = false;
    } else if (key == kStatusKey) {
      unsigned status = 0;
      if (!current) return fail("a response status outside an instance");
      if (!parseStatus(value, &status))
        return fail("instance " + std::to_string(instances) + " has no response status");
      if (!storeStatusAccepted(status)) {
        char hex[16];
        snprintf(hex, sizeof hex, "0x%04x", status);
        return fail("the node answered instance " + std::to_string(instances) + " with status " + hex);
      }
      currentHasStatus = true;
    }
  }
  if (instances == 0) return fail("the report names no instance");
  // The last instance has no following "Number" line to check it, so it is checked here.
  if (!currentHasStatus) return fail("instance " + std::to_string(instances) + " has no response status");
  return true;
}
