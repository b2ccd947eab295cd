/*
 * Checks the router's outside texts before any of them decides anything: it splits the cloud's
 * queue answer into an item, finds an AE title's line in the destination list, and tests hosts, AE
 * titles and account codes against fixed character sets. It turns the command template into a
 * /bin/sh script through TemplateReader, which walks the text once, copying it to an output string
 * and replacing each placeholder with a variable reference. Any placeholder left unreplaced, or
 * any point where that reading is unsure, makes the result a problem instead of a script. It also
 * cuts a failed command's output down to the sender's fixed refusal lines plus a summary of the
 * rest.
 */
#include "edgehub/router/routertext.h"

#include <algorithm>
#include <cstring>
#include <map>
#include <set>
#include <strings.h>

#include "core/base/strings.h"
#include "core/base/toolmessages.h"

namespace {

// Length bounds: an AE title of 17 characters, a host over 253 or an account code over 128 is
// refused.
constexpr size_t kAeTitleMax = 16;
constexpr size_t kHostMax = 253;
constexpr size_t kAccountMax = 128;

bool isAlnum(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9'); }

}  // namespace

// An answer with fewer than three '|' fields counts as nothing queued, and fields after the third
// are ignored. Example: "42|PACS1|obj/7" gives id 42, title "PACS1" and URI "obj/7". item is
// written only when the result is kQueueItem.
QueueAnswer parseQueueAnswer(const std::string &answer, QueueItem *item, std::string *problem) {
  const std::vector<std::string> fields = splitString(answer, '|');
  if (fields.size() < 3) return kQueueNothing;
  const std::string &id = fields[0];
  long long value = 0;
  // At most nine digits keep the value below 10^9, so the cast to int below cannot overflow;
  // "1234567890" is malformed. Leading zeros pass: "007" gives 7.
  bool digits = !id.empty() && id.size() <= 9;
  for (char c : id) {
    if (c < '0' || c > '9') digits = false;
    if (digits) value = value * 10 + (c - '0');
  }
  if (!digits) {
    if (problem) *problem = "the item id is no decimal number";
    return kQueueMalformed;
  }
  // The AE title field may be empty; only the URI must not be.
  if (fields[2].empty()) {
    if (problem) *problem = "the item has no object URI";
    return kQueueMalformed;
  }
  item->id = static_cast<int>(value);
  item->aeTitle = fields[1];
  item->uri = fields[2];
  return kQueueItem;
}

// An empty title finds nothing. Otherwise the first matching line in file order wins within each
// pass.
Destination findDestination(const std::string &fileText, const std::string &aeTitle) {
  Destination found;
  if (aeTitle.empty()) return found;
  const std::vector<std::string> lines = splitString(fileText, '\n');
  // The exact title first; only without such a line, one in another case.
  for (int pass = 0; pass < 2 && !found.found; ++pass) {
    for (const std::string &line : lines) {
      const std::vector<std::string> fields = splitString(line, '|');
      if (fields.size() < 2) continue;  // the title must be followed by a '|'
      const std::string title = trimmedString(fields[0]);
      const bool match = pass == 0 ? title == aeTitle
                                   : title.size() == aeTitle.size() && strcasecmp(title.c_str(), aeTitle.c_str()) == 0;
      if (!match) continue;
      found.found = true;
      found.aeTitle = title;
      // The host may still be empty after trimming; the caller's isUsableHost decides whether it
      // can be used.
      if (fields.size() > 2) {
        found.hasHost = true;
        found.host = trimmedString(fields[2]);
      }
      break;
    }
  }
  return found;
}

bool isUsableHost(const std::string &host) {
  // A leading '-' is refused because the sender would read the value as an option rather than as
  // its peer.
  if (host.empty() || host.size() > kHostMax || host[0] == '-') return false;
  for (char c : host)
    if (!isAlnum(c) && c != '.' && c != '-' && c != ':' && c != '_') return false;
  return true;
}

// Only bytes 0x20..0x7e other than '\\' pass. Where char is signed, bytes above 0x7f are negative
// and fail the first test too. "   " is refused as all blanks, while " A" passes.
bool isUsableAeTitle(const std::string &title) {
  if (title.empty() || title.size() > kAeTitleMax || title[0] == '-') return false;
  bool printable = false;
  for (char c : title) {
    if (c < 0x20 || c > 0x7e || c == '\\') return false;
    if (c != ' ') printable = true;
  }
  return printable;
}

bool isUsableAccountCode(const std::string &code) {
  // The code becomes a path component, so "." and ".." are refused even though their characters
  // are allowed.
  if (code.empty() || code.size() > kAccountMax || code == "." || code == "..") return false;
  for (char c : code)
    if (!isAlnum(c) && c != '.' && c != '_' && c != '-') return false;
  return true;
}

namespace {

// How the shell (dash) reads the command template, as far as the
// placeholders need it: where a word may begin (and so a comment), what
// is quoted, where a here-document's body lies. Whatever it does not
// follow exactly as the shell does ends the reading ("unsure"); the
// template is then run only when it has no placeholders.
class TemplateReader {
 public:
  // Keeps a reference to text, so the text must outlive the reader; substituteTemplate's argument
  // lives for the whole call.
  explicit TemplateReader(const std::string &text) : in_(text) {}

  // One call of commands reads the whole template. Then every occurrence of each placeholder in
  // the input is checked against done_, and the smallest unreplaced offset is the one reported.
  TemplateScript read() {
    TemplateScript result;
    commands(false, false);
    // The first placeholder that no reference stands for.
    size_t first = std::string::npos;
    for (const char *placeholder : kTemplatePlaceholders)
      for (size_t at = in_.find(placeholder); at != std::string::npos; at = in_.find(placeholder, at + 1))
        if (!done_.count(at) && at < first) first = at;
    if (first != std::string::npos) {
      // A reason found while the reader still followed holds as it is.
      const auto known = unusable_.find(first);
      // A reason recorded while reading comes first. Otherwise, if reading stopped early, the stop
      // explains why the placeholder was never reached.
      if (known != unusable_.end())
        result.problem = placeholderAt(first) + " on line " + lineOf(first) + " stands " + known->second +
                         ", where it cannot stand for one word of its value";
      else if (unsure())
        result.problem = unsureText();
      else
        result.problem = placeholderAt(first) + " on line " + lineOf(first) + " cannot stand for one word of its value";
      return result;
    }
    // Every placeholder was replaced, but something after them could not be read as the shell
    // reads it, so the template is still refused.
    if (unsure() && !refs_.empty()) {
      result.problem = unsureText();
      return result;
    }
    // When unsure, out_ ends where reading stopped; a template without placeholders is therefore
    // taken whole from the input.
    result.script = unsure() ? in_ : out_;
    if (!unsure()) result.references = refs_;
    return result;
  }

 private:
  enum Where { kWord, kInDouble, kInBody };
  struct Heredoc {
    std::string end;
    bool quoted = false;
    bool tabs = false;  // <<-
  };

  const std::string &in_;
  size_t i_ = 0;
  std::string out_;
  std::vector<size_t> refs_;
  std::set<size_t> done_;                    // placeholders replaced, or left in a comment
  std::map<size_t, std::string> unusable_;  // placeholders where none can stand, and why
  std::string unsure_;
  size_t unsureAt_ = 0;
  size_t waiting_ = 0;  // here-documents whose bodies are still to come, at every depth

  bool unsure() const { return !unsure_.empty(); }
  // Only the first reason and its position are kept; later calls change nothing.
  void giveUp(const std::string &why, size_t at) {
    if (unsure()) return;
    unsure_ = why;
    unsureAt_ = at;
  }
  void giveUp(const std::string &why) { giveUp(why, i_); }
  std::string unsureText() const {
    return "line " + lineOf(unsureAt_) + " holds " + unsure_ +
           ", which is not read here as the shell reads it, and the template has placeholders";
  }
  std::string lineOf(size_t at) const {
    // Counts the newlines before the offset: any offset within the first line gives "1".
    return std::to_string(1 + std::count(in_.begin(), in_.begin() + static_cast<long>(std::min(at, in_.size())), '\n'));
  }

  bool atEnd() const { return i_ >= in_.size(); }
  char peek(size_t k = 0) const { return i_ + k < in_.size() ? in_[i_ + k] : '\0'; }
  // Copies input to output and advances; n is clamped, so taking past the end copies only what
  // remains.
  void take(size_t n = 1) {
    n = std::min(n, in_.size() - i_);
    out_.append(in_, i_, n);
    i_ += n;
  }
  bool continuationAt(size_t k) const { return peek(k) == '\\' && peek(k + 1) == '\n'; }

  int placeholderIndex(size_t at) const {
    for (int p = 0; p < 3; ++p)
      if (in_.compare(at, strlen(kTemplatePlaceholders[p]), kTemplatePlaceholders[p]) == 0) return p;
    return -1;
  }
  std::string placeholderAt(size_t at) const {
    const int p = placeholderIndex(at);
    return p < 0 ? std::string() : kTemplatePlaceholders[p];
  }
  // Records the reference's offset in out_, marks the input offset as done, and skips the
  // placeholder without copying it. Example: `cp {{FILENAME}} x` becomes `cp "${ZORVIK_FILENAME}"
  // x`. Inside double quotes or a body the quotes are left off, because one word already follows
  // from the context.
  void reference(int p, Where where) {
    refs_.push_back(out_.size());
    const std::string variable = std::string("${") + kTemplateVariables[p] + "}";
    out_ += where == kWord ? "\"" + variable + "\"" : variable;
    done_.insert(i_);
    i_ += strlen(kTemplatePlaceholders[p]);
  }
  // The placeholders that begin in [from, to) cannot stand there.
  void unusable(size_t from, size_t to, const char *why) {
    // Each placeholder keeps the first reason given for it.
    for (size_t at = from; at < to && at < in_.size(); ++at)
      if (placeholderIndex(at) >= 0 && !unusable_.count(at)) unusable_[at] = why;
  }

  // A backslash and what it escapes (a placeholder after it stays text).
  void escaped() {
    // A placeholder after a backslash is copied as text and marked unusable, so read refuses it.
    // Otherwise the backslash and its character go over together, so an escaped quote opens no
    // quote.
    if (placeholderIndex(i_ + 1) >= 0) {
      unusable(i_ + 1, i_ + 2, "after a backslash");
      take(1 + strlen(kTemplatePlaceholders[placeholderIndex(i_ + 1)]));
      return;
    }
    take(2);
  }

  // strchr also finds the terminating NUL, hence the test against '\0'.
  static bool operatorChar(char c) { return strchr(";&|<>()", c) != nullptr && c != '\0'; }
  static bool nameStart(char c) { return isAlnum(c) || c == '_'; }
  static bool specialParameter(char c) { return c != '\0' && strchr("#?!@*-$0123456789", c) != nullptr; }
  static bool endWordChar(char c) { return isAlnum(c) || c == '_' || c == '.' || c == '-'; }

  // Commands up to the end, or (nested) up to the ")" that ends "$(".
  void commands(bool nested, bool inBody) {
    // pending holds the here-documents opened on the current line, whose bodies begin after its
    // newline. depth counts parentheses inside "$(" so that an inner ")" does not end it.
    std::vector<Heredoc> pending;
    bool wordStart = true;
    int depth = 0;
    while (!unsure()) {
      if (atEnd()) {
        if (nested) giveUp("a \"$(\" without its \")\"");
        else if (!pending.empty()) giveUp("a here-document without its end line");
        return;
      }
      const int p = placeholderIndex(i_);
      if (p >= 0) {
        reference(p, kWord);
        wordStart = false;
        continue;
      }
      const char c = in_[i_];
      switch (c) {
        case ' ':
        case '\t':
          take();
          wordStart = true;
          break;
        case '\n':
          if (nested && (inBody || waiting_ > pending.size())) {
            giveUp("a line break inside \"$(...)\" while a here-document waits for its body");
            return;
          }
          take();
          wordStart = true;
          // After the newline, the bodies of the here-documents opened on that line are read in
          // order.
          bodies(&pending);
          break;
        case '#':
          // '#' starts a comment only where a word may begin: in "a#b" it stays part of the word.
          if (wordStart) {
            comment();
          } else {
            take();
          }
          break;
        case '\\':
          // A line continuation joins the lines: whether a word begins
          // stays as it was before it.
          if (peek(1) == '\n') {
            take(2);
          } else {
            escaped();
            wordStart = false;
          }
          break;
        case '\'':
          single();
          wordStart = false;
          break;
        case '"':
          doubleQuoted();
          wordStart = false;
          break;
        case '`':
          backquoted();
          wordStart = false;
          break;
        case '$':
          dollar(kWord, inBody);
          wordStart = false;
          break;
        case '<':
          if (peek(1) == '<') {
            heredocOperator(&pending);
            wordStart = false;
            break;
          }
          // fall through
        default:
          if (operatorChar(c)) {
            // The ")" at depth 0 ends this "$(", and the caller goes on with the outer word.
            if (nested && c == ')' && depth == 0) {
              if (!pending.empty()) {
                giveUp("a \"$(...)\" that ends before its here-document's body");
                return;
              }
              take();
              return;
            }
            if (nested && c == '(') ++depth;
            if (nested && c == ')') --depth;
            // A continuation inside an operator ("&\<newline>&") joins it.
            if (continuationAt(1) && (operatorChar(peek(3)) || peek(3) == '-' || peek(3) == '\\')) {
              giveUp("a line continuation inside an operator");
              return;
            }
            take();
            wordStart = true;
            break;
          }
          // Inside "$(...)" the ")" of a case pattern would look like its end.
          if (nested && wordStart && in_.compare(i_, 4, "case") == 0 &&
              (peek(4) == ' ' || peek(4) == '\t' || peek(4) == '\n')) {
            giveUp("\"case\" inside \"$(...)\"");
            return;
          }
          take();
          wordStart = false;
      }
    }
  }

  // Runs to the end of the line, leaving the newline for commands. Placeholders in the comment are
  // marked done and copied unchanged.
  void comment() {
    const size_t end = std::min(in_.find('\n', i_), in_.size());
    for (size_t at = i_; at < end; ++at)
      if (placeholderIndex(at) >= 0) done_.insert(at);
    take(end - i_);
  }

  void single() {
    const size_t start = i_;
    // Single quotes have no escapes: the next quote closes them. Placeholders between them are
    // copied as text and marked unusable.
    const size_t close = in_.find('\'', i_ + 1);
    if (close == std::string::npos) {
      giveUp("a single quote without its end", start);
      return;
    }
    unusable(start, close, "inside single quotes");
    take(close + 1 - i_);
  }

  void doubleQuoted() {
    const size_t start = i_;
    take();
    while (!unsure()) {
      if (atEnd()) {
        giveUp("a double quote without its end", start);
        return;
      }
      const int p = placeholderIndex(i_);
      if (p >= 0) {
        reference(p, kInDouble);
        continue;
      }
      switch (in_[i_]) {
        case '"':
          take();
          return;
        case '\\':
          escaped();
          break;
        case '`':
          backquoted();
          break;
        case '$':
          dollar(kInDouble, false);
          break;
        default:
          take();
      }
    }
  }

  // Backslash pairs are copied whole; nothing else inside the backquotes is interpreted. Every
  // placeholder between the backquotes becomes unusable.
  void backquoted() {
    const size_t start = i_;
    take();
    for (;;) {
      if (atEnd()) {
        giveUp("a backquote without its end", start);
        return;
      }
      const char c = in_[i_];
      if (c == '\n' && waiting_ > 0) {
        giveUp("a line break inside backquotes while a here-document waits for its body");
        return;
      }
      if (c == '\\') {
        // A backslash at the very end takes just itself, because take clamps; the next turn then
        // finds the end and gives up.
        take(2);
        continue;
      }
      take();
      if (c == '`') break;
    }
    unusable(start, i_, "inside backquotes");
  }

  void dollar(Where where, bool inBody) {
    const char next = peek(1);
    if (next == '(') {
      if (peek(2) == '(') {
        arithmetic();
        return;
      }
      take(2);
      if (continuationAt(0)) {
        giveUp("a line continuation after \"$(\"");
        return;
      }
      commands(true, inBody || where == kInBody);
      return;
    }
    if (next == '{') {
      braced();
      return;
    }
    if (next == '\\' && peek(2) == '\n') {
      giveUp("a line continuation after \"$\"");
      return;
    }
    // In a word, "$'" and "$\"" are refused, because shells read them in different ways.
    if (where == kWord && (next == '\'' || next == '"')) {
      giveUp("\"$'\" or \"$\\\"\", which shells read in different ways");
      return;
    }
    // "$1" or "$$" is copied as a pair. For "$HOME" only the '$' is copied, and the name goes on
    // as ordinary characters.
    take(specialParameter(next) ? 2 : 1);
  }

  // "${...}": only names, operators and plain words inside.
  void braced() {
    const size_t start = i_;
    take(2);
    for (;;) {
      if (atEnd()) {
        giveUp("a \"${\" without its \"}\"", start);
        return;
      }
      const char c = in_[i_];
      if (c == '}') {
        take();
        return;
      }
      if (strchr("'\"\\`${\n", c)) {
        unusable(start, i_ + 1, "inside \"${...}\"");
        giveUp("quotes, a substitution or a line break inside \"${...}\"", start);
        return;
      }
      take();
    }
  }

  // "$((...))": names, numbers and operators.
  void arithmetic() {
    const size_t start = i_;
    take(3);
    int depth = 0;
    for (;;) {
      if (atEnd()) {
        giveUp("a \"$((\" without its \"))\"", start);
        return;
      }
      const char c = in_[i_];
      if (c == '(') {
        ++depth;
      } else if (c == ')') {
        if (depth == 0) {
          if (peek(1) != ')') {
            giveUp("a \"$((\" that does not end with \"))\"", start);
            return;
          }
          take(2);
          return;
        }
        --depth;
      } else if (c == '$') {
        if (!nameStart(peek(1)) && !specialParameter(peek(1))) {
          giveUp("a substitution inside \"$((...))\"", start);
          return;
        }
      } else if (!nameStart(c) && !strchr(" \t+-*/%<>=!&|^~?:,", c)) {
        giveUp("other than names, numbers and operators inside \"$((...))\"", start);
        return;
      }
      take();
    }
  }

  // "<<" or "<<-" and the end word: letters, digits, '_', '.' and '-',
  // quoted or not.
  void heredocOperator(std::vector<Heredoc> *pending) {
    const size_t start = i_;
    take(2);
    Heredoc doc;
    if (peek() == '-') {
      take();
      doc.tabs = true;
    }
    while (peek() == ' ' || peek() == '\t') take();
    bool usable = true;
    for (;;) {
      const char c = peek();
      if (atEnd() || c == ' ' || c == '\t' || c == '\n' || operatorChar(c)) break;
      if (c == '\'' || c == '"') {
        take();
        while (!atEnd() && peek() != c && endWordChar(peek())) {
          doc.end += peek();
          take();
        }
        if (peek() != c) {
          usable = false;
          break;
        }
        take();
        doc.quoted = true;
      } else if (c == '\\' && endWordChar(peek(1))) {
        doc.end += peek(1);
        take(2);
        doc.quoted = true;
      } else if (endWordChar(c)) {
        doc.end += c;
        take();
      } else {
        usable = false;
        break;
      }
    }
    const char after = peek();
    // The end word must be followed by a blank, an operator, a newline or the end of the text;
    // "<<EOF\<newline>" is refused.
    if (!usable || doc.end.empty() || !(atEnd() || after == ' ' || after == '\t' || after == '\n' || operatorChar(after)) ||
        continuationAt(0)) {
      giveUp("a here-document whose end word is not letters, digits, '_', '.' and '-'", start);
      return;
    }
    pending->push_back(doc);
    // waiting_ counts across nesting, so that a nested "$(" knows a body from an outer line is
    // still to come.
    ++waiting_;
  }

  // Whether the line at i_ ends the here-document (then taken).
  bool endLine(const Heredoc &doc) {
    // With "<<-" leading tabs are skipped. The rest of the line must equal the end word exactly,
    // and then the line and its newline are taken.
    const size_t eol = std::min(in_.find('\n', i_), in_.size());
    size_t from = i_;
    if (doc.tabs)
      while (from < eol && in_[from] == '\t') ++from;
    if (in_.compare(from, eol - from, doc.end) != 0 || eol - from != doc.end.size()) return false;
    take(eol - i_ + 1);
    return true;
  }

  // The bodies of the here-documents of the line just ended.
  void bodies(std::vector<Heredoc> *pending) {
    for (const Heredoc &doc : *pending) {
      body(doc);
      if (unsure()) return;
      --waiting_;
    }
    pending->clear();
  }

  // A quoted body is copied verbatim, and its placeholders become unusable. An unquoted body
  // replaces placeholders without quotes and treats '$', '`' and '\\' as inside double quotes.
  void body(const Heredoc &doc) {
    const size_t start = i_;
    bool lineStart = true;
    while (!unsure()) {
      if (lineStart) {
        if (atEnd()) {
          giveUp("a here-document without its end line \"" + doc.end + "\"", start);
          return;
        }
        if (endLine(doc)) break;
        lineStart = false;
      }
      if (atEnd()) {
        giveUp("a here-document without its end line \"" + doc.end + "\"", start);
        return;
      }
      const char c = in_[i_];
      if (doc.quoted) {
        take();
        lineStart = c == '\n';
        continue;
      }
      const int p = placeholderIndex(i_);
      if (p >= 0) {
        reference(p, kInBody);
        continue;
      }
      switch (c) {
        case '\n':
          take();
          lineStart = true;
          break;
        case '\\':
          if (peek(1) == '\n') {
            giveUp("a line continuation in a here-document");
            return;
          }
          if (placeholderIndex(i_ + 1) >= 0) escaped();
          else take(strchr("$`\\", peek(1)) && peek(1) != '\0' ? 2 : 1);
          break;
        case '$':
          dollar(kInBody, true);
          break;
        case '`':
          backquoted();
          break;
        default:
          take();
      }
    }
    if (doc.quoted) unusable(start, i_, "in a here-document whose end word is quoted");
  }
};

}  // namespace

TemplateScript substituteTemplate(const std::string &text) {
  // A NUL byte is refused before reading, since the script travels to /bin/sh as a NUL-terminated
  // argument.
  if (text.find('\0') != std::string::npos) {
    TemplateScript refused;
    refused.problem = "it holds a NUL byte";
    return refused;
  }
  return TemplateReader(text).read();
}

namespace {

// The sender's refusals: '#' stands for a number of at most ten digits, '%'
// for four lower-case hexadecimal digits.
const char *const kSenderRefusals[] = {
    "dcmsend: not stored: the node answered instance # with status 0x%",
    "dcmsend: not stored: instance # has no response status",
    "dcmsend: not stored: a response status outside an instance",
    "dcmsend: not stored: the report names no instance",
    "dcmsend: the transfer report cannot be read",
};

// '#' takes one to ten digits greedily, '%' exactly four lower-case hexadecimal digits, and every
// other character must match literally; the whole line must be used. Example: "status 0xc000"
// matches, but "0xC000" does not, and an eleventh digit fails against the next literal.
bool matchesForm(const std::string &line, const char *form) {
  size_t at = 0;
  for (const char *f = form; *f; ++f) {
    if (*f == '#') {
      const size_t digits = at;
      while (at < line.size() && at - digits < 10 && line[at] >= '0' && line[at] <= '9') ++at;
      if (at == digits) return false;
    } else if (*f == '%') {
      for (int i = 0; i < 4; ++i, ++at)
        if (at >= line.size() || !((line[at] >= '0' && line[at] <= '9') || (line[at] >= 'a' && line[at] <= 'f')))
          return false;
    } else if (at >= line.size() || line[at++] != *f) {
      return false;
    }
  }
  return at == line.size();
}

}  // namespace

// A trailing '\r' is dropped from each line. Lines that match a refusal form are kept in their
// order, and all other lines go only into toolmessages::summary under program's name, which is
// appended last.
std::string commandOutputReport(const std::string &program, const std::string &output) {
  std::string kept, rest;
  for (const std::string &piece : splitString(output, '\n')) {
    std::string line = piece;
    if (!line.empty() && line.back() == '\r') line.pop_back();
    bool refusal = false;
    for (const char *form : kSenderRefusals) refusal = refusal || matchesForm(line, form);
    (refusal ? kept : rest) += line + "\n";
  }
  const std::string summary = toolmessages::summary(program, rest);
  if (!summary.empty()) kept += summary + "\n";
  return kept;
}
