#pragma once

// MailTransport: hands one composed message to a mail server. The SMTP
// transport speaks to the account's server through libcurl: "smtps://" is
// TLS from the start; "smtp://" upgrades with STARTTLS, which is required
// unless the server is this machine's loopback. Certificates are always
// verified against the system's authorities and the host name. A login
// takes its password from AccountSecrets at the moment of sending and
// wipes it afterwards; no password reaches a log line.
//
// Threads: send() blocks; call it from a worker queue. One transport may
// be used by one thread at a time.

#include "app/notify/mailaccount.h"
#include "app/notify/mailmessage.h"
#include "app/notify/secretstore.h"
#include "platform/error.h"

#include <memory>
#include <mutex>
#include <string>
#include <vector>

namespace kr::notify {

class MailTransport
{
public:
    virtual ~MailTransport() = default;
    // Sends `message` (whose recipients are plain addresses) through
    // `account`. The error's message is the reason, fit for a log line.
    virtual Status send(const MailAccount &account, const MailMessage &message) = 0;
};

class SmtpMailTransport : public MailTransport
{
public:
    explicit SmtpMailTransport(std::shared_ptr<AccountSecrets> secrets
                               = std::make_shared<AccountSecrets>());
    Status send(const MailAccount &account, const MailMessage &message) override;

    // For tests: a certificate authority file to trust instead of the
    // system's (the verification itself stays on).
    void setCertificateAuthorityFile(std::string path) { m_caFile = std::move(path); }

private:
    std::shared_ptr<AccountSecrets> m_secrets;
    std::string m_caFile;
};

// Records what it is given; fails with `failure` when set.
class FakeMailTransport : public MailTransport
{
public:
    struct Sent
    {
        MailAccount account;
        MailMessage message;
    };
    Status send(const MailAccount &account, const MailMessage &message) override;
    std::vector<Sent> sent() const;
    void setFailure(std::string reason);

private:
    mutable std::mutex m_mutex;
    std::vector<Sent> m_sent;
    std::string m_failure;
};

} // namespace kr::notify
