/*
 * Gives tests a transport that needs no server; one mutex guards the record and the preset
 * failure, so a queue thread may send while another reads.
 */
#include "app/notify/mailtransport.h"

namespace kr::notify {

Status FakeMailTransport::send(const MailAccount &account, const MailMessage &message)
{
    std::lock_guard lock(m_mutex);
    // A refused mail is not recorded; setting an empty reason lets later sends succeed again.
    if (!m_failure.empty())
        return Error::make(ErrorDomain::Korvane, EIO, m_failure);
    m_sent.push_back({account, message});
    return {};
}

std::vector<FakeMailTransport::Sent> FakeMailTransport::sent() const
{
    std::lock_guard lock(m_mutex);
    return m_sent;
}

void FakeMailTransport::setFailure(std::string reason)
{
    std::lock_guard lock(m_mutex);
    m_failure = std::move(reason);
}

} // namespace kr::notify
