// Row identifiers: UUIDs in their 36-character lower-case text form, their
// random bits drawn from OpenSSL's secure random generator. Thread-safe.
#pragma once

#include <string>

namespace fernlow {

// "0f8fad5b-d9cb-469f-a165-70867728950e": version nibble 4, variant bits 10.
// A failing random source leaves no safe way on, so the process aborts.
std::string NewUuidV4();

// "01890a5d-ac96-774b-bcce-b302099a8057": version 7, the first 48 bits the
// milliseconds since 1970, the other 74 random. For rows written often and
// in time order (the event log): each new key lands at the end of the
// primary-key index instead of on a random page of it. Aborts as above.
std::string NewUuidV7();

}  // namespace fernlow
