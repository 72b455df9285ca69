/*
 * Keeps one password in memory for a single pair of server and user, and counts the lookups so
 * that a test can check whether the store was asked.
 */
#include "app/notify/secretstore.h"

namespace kr::notify {

void FakeSecretStore::set(std::string server, std::string user, std::string password)
{
    m_server = std::move(server);
    m_user = std::move(user);
    m_password = std::move(password);
}

Result<std::optional<Secret>> FakeSecretStore::password(const std::string &server,
                                                        const std::string &user)
{
    // Counted before the match, so a miss counts as well.
    ++m_lookups;
    if (m_password && server == m_server && user == m_user)
        return std::optional<Secret>(Secret(*m_password));
    return std::optional<Secret>();
}

} // namespace kr::notify
