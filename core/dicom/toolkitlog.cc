#include "core/dicom/toolkitlog.h"

#include <cctype>
#include <cstring>

#include "dcmtk/config/osconfig.h"
#include "dcmtk/oflog/layout.h"
#include "dcmtk/oflog/logger.h"
#include "dcmtk/oflog/spi/logevent.h"

namespace {

constexpr char kLeftOut[] = "...";
// A number of more digits may be a value of the file: a date, an ID.
constexpr size_t kNumberDigitsMax = 5;

// A length, a count or an offset: a decimal number (with a sign, a fraction,
// an exponent) of at most kNumberDigitsMax digits, or a hexadecimal one
// written "0x..." as the toolkit writes its own numbers.
bool isNumber(const std::string &text) {
  size_t digitCount = 0;
  for (char c : text) digitCount += isdigit(static_cast<unsigned char>(c)) ? 1 : 0;
  size_t p = 0;
  if (p < text.size() && (text[p] == '-' || text[p] == '+')) p++;
  if (text.compare(p, 2, "0x") == 0 || text.compare(p, 2, "0X") == 0) {
    p += 2;
    const size_t digits = p;
    while (p < text.size() && isxdigit(static_cast<unsigned char>(text[p]))) p++;
    return p > digits && p == text.size();
  }
  if (digitCount > kNumberDigitsMax) return false;
  const size_t digits = p;
  while (p < text.size() && (isdigit(static_cast<unsigned char>(text[p])) || text[p] == '.')) p++;
  if (p == digits) return false;
  if (p < text.size() && (text[p] == 'e' || text[p] == 'E')) {
    p++;
    if (p < text.size() && (text[p] == '-' || text[p] == '+')) p++;
    const size_t exponent = p;
    while (p < text.size() && isdigit(static_cast<unsigned char>(text[p]))) p++;
    if (p == exponent) return false;
  }
  return p == text.size();
}

// "gggg,eeee"
bool isTagInside(const std::string &text) {
  if (text.size() != 9 || text[4] != ',') return false;
  for (size_t i = 0; i < 9; i++)
    if (i != 4 && !isxdigit(static_cast<unsigned char>(text[i]))) return false;
  return true;
}

bool keptInside(const std::string &text) { return isTagInside(text) || isNumber(text); }

bool isWordChar(char c) { return isalnum(static_cast<unsigned char>(c)) != 0; }

bool opensSegment(const std::string &text, size_t at) {
  const char c = text[at];
  if (c == '"' || c == '[' || c == '(') return true;
  // An apostrophe inside a word is none.
  return c == '\'' && (at == 0 || !isWordChar(text[at - 1]));
}

// The last closing mark of each kind in a message. A value may hold
// closing marks of its own, so a segment that may be a value runs to the
// last closing mark of its kind, never to the first one after it.
class LastClosings {
 public:
  explicit LastClosings(const std::string &text)
      : parenthesis_(text.rfind(')')), bracket_(text.rfind(']')), quote_(text.rfind('"')) {
    // A closing apostrophe ends a word ("can't" holds none).
    for (size_t at = text.size(); at-- > 0;)
      if (text[at] == '\'' && (at + 1 >= text.size() || !isWordChar(text[at + 1]))) {
        apostrophe_ = at;
        break;
      }
  }

  // Where the segment that opens at text[open] may close at the latest, or
  // npos when no closing mark of its kind follows.
  size_t of(const std::string &text, size_t open) const {
    const char c = text[open];
    const size_t last = c == '(' ? parenthesis_ : c == '[' ? bracket_ : c == '"' ? quote_ : apostrophe_;
    return last != std::string::npos && last > open ? last : std::string::npos;
  }

 private:
  size_t parenthesis_, bracket_, quote_, apostrophe_ = std::string::npos;
};

// The end of the part left out from a segment that opens at text[open],
// or npos when it takes the rest: its last closing mark, pushed on past
// the last closing mark of every segment that opens inside it (one of
// them may be the value, its opening mark inside a segment cut earlier).
// A quote inside that no quote follows closes one; a bracket or a
// parenthesis that does not close takes the rest.
size_t leftOutEnd(const std::string &text, const LastClosings &closings, size_t open) {
  size_t end = closings.of(text, open);
  for (size_t at = open + 1; end != std::string::npos && at < end; at++) {
    if (!opensSegment(text, at)) continue;
    const size_t inner = closings.of(text, at);
    if (inner == std::string::npos && (text[at] == '"' || text[at] == '\'')) continue;
    if (inner == std::string::npos) return std::string::npos;
    if (inner > end) end = inner;
  }
  return end;
}

// The lead: the message's first word, when a ": " follows it at once and
// it holds no mark that opens a segment. Its length, or 0.
size_t leadLength(const std::string &text) {
  const size_t firstColon = text.find(": ");
  if (firstColon == std::string::npos || text.find(' ') != firstColon + 1) return 0;
  for (size_t at = 0; at < firstColon; at++)
    if (opensSegment(text, at)) return 0;
  return firstColon + 2;
}

}  // namespace

std::string valueFreeToolkitText(const std::string &input) {
  std::string text = input;
  for (char &c : text)
    if (iscntrl(static_cast<unsigned char>(c))) c = ' ';
  const LastClosings closings(text);
  const size_t leadEnd = leadLength(text);
  std::string out = text.substr(0, leadEnd);
  for (size_t at = leadEnd; at < text.size();) {
    const char c = text[at];
    if (opensSegment(text, at)) {
      const size_t close = leftOutEnd(text, closings, at);
      if (close == std::string::npos) {
        out += c;
        out += kLeftOut;
        return out;
      }
      // Only a segment that holds no mark may be kept: a tag or a number
      // whose closing mark is the last of its kind.
      const std::string inside = text.substr(at + 1, close - at - 1);
      out += c;
      out += keptInside(inside) ? inside : kLeftOut;
      out += text[close];
      at = close + 1;
      continue;
    }
    if (c == ':' && at + 1 < text.size() && text[at + 1] == ' ') {
      out += ": ";
      out += kLeftOut;
      return out;
    }
    if (c == '=' && at + 1 < text.size() && text[at + 1] != ' ' && !opensSegment(text, at + 1)) {
      // The word ends where a segment opens: the segment is cut as such.
      size_t end = at + 1;
      while (end < text.size() && text[end] != ' ' && text[end] != ',' && text[end] != ';' &&
             !opensSegment(text, end))
        end++;
      const std::string word = text.substr(at + 1, end - at - 1);
      out += '=';
      out += isNumber(word) ? word : kLeftOut;
      at = end;
      continue;
    }
    out += c;
    at++;
  }
  return out;
}

namespace {

namespace log4cplus = dcmtk::log4cplus;

class ValueFreeLayout : public log4cplus::Layout {
 public:
  explicit ValueFreeLayout(const char *ownLogger)
      : inner_(DCMTK_LOG4CPLUS_TEXT("%P: %m%n")), ownLogger_(ownLogger ? ownLogger : "") {}

  void formatAndAppend(log4cplus::tostream &output, const log4cplus::spi::InternalLoggingEvent &event) override {
    if (!ownLogger_.empty() && event.getLoggerName() == ownLogger_.c_str()) {
      inner_.formatAndAppend(output, event);
      return;
    }
    const log4cplus::spi::InternalLoggingEvent filtered(
        event.getLoggerName(), event.getLogLevel(), valueFreeToolkitText(event.getMessage().c_str()).c_str(),
        event.getFile().c_str(), event.getLine());
    inner_.formatAndAppend(output, filtered);
  }

 private:
  log4cplus::PatternLayout inner_;
  const std::string ownLogger_;
};

}  // namespace

void installValueFreeToolkitLog(const char *ownLogger) {
  auto appenders = log4cplus::Logger::getRoot().getAllAppenders();
  for (size_t i = 0; i < appenders.size(); i++)
    appenders[i]->setLayout(OFunique_ptr<log4cplus::Layout>(new ValueFreeLayout(ownLogger)));
}
