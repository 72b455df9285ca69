/*
 * Stands in for the machine's power manager with plain members: registering stores a handler, send
 * and sendPowerSourceChange call it directly on the caller's thread, and assertions live in a
 * vector. The fail switches are read at each call, so a test may flip them at any time.
 */
#include "framework/power.h"

#include <algorithm>

namespace kr {

Status FakePowerBackend::registerForSystemPower(MessageHandler handler)
{
    if (failSystemPower)
        return Error::posix(ENOTSUP, "no power manager");
    m_handler = std::move(handler);
    return {};
}

Status FakePowerBackend::restartSystem()
{
    ++restartRequests;
    if (failRestart)
        return Error::posix(EPERM, "restart refused");
    return {};
}

Status FakePowerBackend::registerForPowerSourceChanges(std::function<void()> handler)
{
    m_sourceHandler = std::move(handler);
    return {};
}

Result<uint64_t> FakePowerBackend::createAssertion(const std::string &type,
                                                   const std::string &reason)
{
    if (failAssertions)
        return Error::posix(ENOTSUP, "no power manager");
    const uint64_t id = m_nextId++;
    assertions.push_back({id, type, reason});
    return id;
}

uint32_t FakePowerBackend::releaseAssertion(uint64_t id)
{
    auto it = std::find_if(
        assertions.begin(), assertions.end(), [id](const Assertion &a) { return a.id == id; });
    // With failRelease set, the assertion stays in the list as still held.
    if (failRelease || it == assertions.end())
        return 0xE00002C2; // a bad argument, as the power manager answers
    assertions.erase(it);
    return 0;
}

std::optional<bool> FakePowerBackend::send(PowerMessage message)
{
    // The reply writes into this local, so the handler must call it before returning and must not
    // keep it. After two replies the last one counts.
    std::optional<bool> answer;
    if (m_handler)
        m_handler(message, [&answer](bool allow) { answer = allow; });
    return answer;
}

void FakePowerBackend::sendPowerSourceChange()
{
    if (m_sourceHandler)
        m_sourceHandler();
}

} // namespace kr
