/*
 * Builds the consent answers once, on the first call, and returns the same list by reference
 * afterwards: refuse, allow once, allow for the session.
 */
#include "desktop/tool/capabilities.hpp"

#include "desktop/texts.hpp"

namespace nembra::desktop {

const std::vector<ConsentOption>& consent_options() {
    static const std::vector<ConsentOption> options = {
        {text::refuse, capabilities::ConsentChoice::refuse()},
        {text::allow_once, capabilities::ConsentChoice::allow_once()},
        {text::allow_session, capabilities::ConsentChoice::allow_for_session()},
    };
    return options;
}

} // namespace nembra::desktop
