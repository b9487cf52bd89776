// The short program: application title "Unzipper" and no retry prompt for the source drive.
#include "window/deliverable.h"

namespace quillmere {

const Deliverable& thisDeliverable() {
    static const Deliverable plain{QStringLiteral("Unzipper"), nullptr, "unzipper",
                                   "org.quillmere.Unzipper.Short"};
    return plain;
}

} // namespace quillmere
