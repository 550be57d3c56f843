#pragma once
// Owners of nghttp2's objects, each released by its own *_del call.

#include "base/owned.h"

#include <nghttp2/nghttp2.h>

namespace http {

using OwnedSession = base::OwnedPointer<nghttp2_session, nghttp2_session_del>;
using OwnedSessionCallbacks = base::OwnedPointer<nghttp2_session_callbacks, nghttp2_session_callbacks_del>;
using OwnedOption = base::OwnedPointer<nghttp2_option, nghttp2_option_del>;

}  // namespace http
