// Actor: who makes a change, and from which of his devices. The device is
// the one the request named (its X-Device-ID header), empty when it named
// none. Live notifications of the change leave out the connections of that
// one device, or every connection of the user when no device was named; the
// change itself is made in the user's name alone. Plain value.
#pragma once

#include <string>

namespace fernlow::model {

struct Actor {
  std::string UserID;
  std::string DeviceID;  // empty: the request named no device
};

}  // namespace fernlow::model
