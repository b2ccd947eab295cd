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

// Where the segment that opens at text[open] closes, or npos.
size_t closingOf(const std::string &text, size_t open) {
  const char c = text[open];
  if (c == '"') return text.find('"', open + 1);
  if (c == '[') return text.find(']', open + 1);
  if (c == '\'') {
    // A closing quote that ends a word ("can't" holds none).
    for (size_t at = text.find('\'', open + 1); at != std::string::npos; at = text.find('\'', at + 1))
      if (at + 1 >= text.size() || !isWordChar(text[at + 1])) return at;
    return std::string::npos;
  }
  int depth = 0;
  for (size_t at = open; at < text.size(); at++) {
    if (text[at] == '(') depth++;
    if (text[at] == ')' && --depth == 0) return at;
  }
  return std::string::npos;
}

bool opensSegment(const std::string &text, size_t at) {
  const char c = text[at];
  if (c == '"' || c == '[' || c == '(') return true;
  // An apostrophe inside a word is none.
  return c == '\'' && (at == 0 || !isWordChar(text[at - 1]));
}

}  // namespace

std::string valueFreeToolkitText(const std::string &input) {
  std::string text = input;
  for (char &c : text)
    if (iscntrl(static_cast<unsigned char>(c))) c = ' ';
  std::string out;
  // The lead: the message's first word, when a ": " follows it at once.
  const size_t firstColon = text.find(": ");
  const size_t leadEnd =
      firstColon != std::string::npos && text.find(' ') == firstColon + 1 ? firstColon + 2 : 0;
  out = text.substr(0, leadEnd);
  for (size_t at = leadEnd; at < text.size();) {
    const char c = text[at];
    if (opensSegment(text, at)) {
      const size_t close = closingOf(text, at);
      if (close == std::string::npos) {
        out += c;
        out += kLeftOut;
        return out;
      }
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
    if (c == '=' && at + 1 < text.size() && text[at + 1] != ' ') {
      size_t end = at + 1;
      while (end < text.size() && text[end] != ' ' && text[end] != ',' && text[end] != ';') end++;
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
