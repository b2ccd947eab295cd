// Values inside HL7 v2 messages: the escape sequences of the message's own
// encoding characters, so that no value can add a field, a component, a
// repetition or a segment.
#pragma once

#include <string>

// The encoding characters of MSH-2 in their order: component, repetition,
// escape and, when present, subcomponent. A form with three characters
// leaves the subcomponent separator at the standard '&', which is escaped
// as well (readers split at it).
//
// The value with '|' as E F E, the component separator as E S E, the
// repetition separator as E R E, the escape character as E E E, the
// subcomponent separator as E T E (E the escape character) and every
// control byte (CR and LF among them) as E X<two hex digits> E.
std::string hl7Escape(const std::string &value, const char *encoding);

// A value that is a component list in the cloud's own form (pieces joined
// by '^'): each piece escaped, the pieces joined by the message's component
// separator. The joins stay joins; nothing inside a piece becomes one.
std::string hl7EscapeComponents(const std::string &value, const char *encoding);
