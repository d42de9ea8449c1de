// Row identifiers: random (version 4) UUIDs in their 36-character lower-case
// text form, drawn from OpenSSL's secure random generator. Thread-safe.
#pragma once

#include <string>

namespace fernlow {

// "0f8fad5b-d9cb-469f-a165-70867728950e": version nibble 4, variant bits 10.
// A failing random source leaves no safe way on, so the process aborts.
std::string NewUuidV4();

}  // namespace fernlow
