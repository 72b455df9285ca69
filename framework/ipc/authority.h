#pragma once

// Administrator approval for the installer's privileged steps (registering
// the helper job, removing it).
//
// QMPolkitAuthority is the real one: a root process needs no approval; any
// other process runs the privileged steps through pkexec, which asks polkit
// and its agent for an administrator (polkit words the question from its own
// action; the prompt text is kept with the authorization for a front end
// that asks first). Without pkexec the right is refused.
//
// QMFakeAuthority grants or refuses as told and records every prompt.

#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

namespace kr {

// A granted right. `privilegedPrefix` runs a command with the approval
// ("pkexec"); empty when the process is privileged already.
struct QMAuthorization
{
    std::string right;
    std::string prompt;
    std::vector<std::string> privilegedPrefix;
};

class QMAuthority
{
public:
    virtual ~QMAuthority() = default;
    // Asks for `right`, showing `prompt` where the platform lets us; none
    // when it is refused or cancelled (with the reason in `reason`).
    virtual std::optional<QMAuthorization>
    obtainRight(const std::string &right, const std::string &prompt, std::string &reason) = 0;
};

class QMPolkitAuthority : public QMAuthority
{
public:
    std::optional<QMAuthorization>
    obtainRight(const std::string &right, const std::string &prompt, std::string &reason) override;
};

class QMFakeAuthority : public QMAuthority
{
public:
    struct Prompt
    {
        std::string right;
        std::string text;
    };

    explicit QMFakeAuthority(bool grant = true)
        : m_grant(grant)
    {}
    void setGrant(bool grant);
    std::vector<Prompt> prompts() const;

    std::optional<QMAuthorization>
    obtainRight(const std::string &right, const std::string &prompt, std::string &reason) override;

private:
    mutable std::mutex m_mutex;
    bool m_grant;
    std::vector<Prompt> m_prompts;
};

} // namespace kr
