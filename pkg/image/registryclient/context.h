// The context that every registry operation takes. The service's handlers pass one that is never
// cancelled and has no deadline, so it carries nothing yet; it exists so that call shapes stay
// stable should cancellation ever be needed.
#pragma once

namespace registryclient {

struct Context {};

}  // namespace registryclient
