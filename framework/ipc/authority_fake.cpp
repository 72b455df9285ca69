/*
 * Answers each request for a right from a stored flag and logs it, with one mutex guarding flag
 * and log so threads may share the object.
 */
#include "framework/ipc/authority.h"

namespace kr {

void QMFakeAuthority::setGrant(bool grant)
{
    std::lock_guard lock(m_mutex);
    m_grant = grant;
}

std::vector<QMFakeAuthority::Prompt> QMFakeAuthority::prompts() const
{
    std::lock_guard lock(m_mutex);
    return m_prompts;
}

std::optional<QMAuthorization> QMFakeAuthority::obtainRight(const std::string &right,
                                                            const std::string &prompt,
                                                            std::string &reason)
{
    std::lock_guard lock(m_mutex);
    // Recorded before the flag is checked, so refused requests show up in prompts() too.
    m_prompts.push_back({right, prompt});
    if (!m_grant) {
        reason = "The administrator refused.";
        return std::nullopt;
    }
    return QMAuthorization{right, prompt, {}};
}

} // namespace kr
