#pragma once
// The one wording of device-link failures for the user: a phone that does not
// trust this computer and an unreachable multiplexing service get a sentence
// that says what to do; every other text passes through unchanged.
#include <string>
#include <string_view>

#include "error.hpp"

namespace tk_core::backup {

// "The iPhone hasn't trusted this computer yet. ..." (the system's name for itself).
std::string trust_sentence();
// "Can't talk to iPhones on this computer right now. ..."
std::string cable_sentence();

// `text` is the error's display text; `cause` any operating-system wording behind it,
// which is searched too but never shown.
std::string friendly_text(std::string_view text, std::string_view cause = {});

// A device-link error: its display text, searched together with the system's
// wording of a failed socket step. A daemon socket that is missing or refuses the
// connection (a file left behind with nothing listening) gives the system's sentence
// for a phone service that is not running, with how to start it; one that stopped answering
// gives the cable sentence.
std::string friendly(const phonelink::PhonelinkError& error);

template <class E>
    requires requires(const E& e) { e.message(); }
std::string friendly(const E& error) {
    return friendly_text(error.message());
}

}  // namespace tk_core::backup
