/*
 * Sends one mail over SMTP with libcurl, blocking the caller until the transfer ends. send fetches
 * the password if the account has a user, composes the text, lets curl read it through a callback,
 * and wipes password and text before it reports the outcome. Curl holds pointers to several locals
 * of send, which must stay alive and in place until the transfer is over.
 */
#include "app/notify/mailtransport.h"

#include <algorithm>
#include <cstring>

#include <curl/curl.h>
#include <openssl/crypto.h>

namespace kr::notify {

namespace {

// Reading position in a text owned by send.
struct Upload
{
    const std::string *text;
    size_t offset = 0;
};

size_t readUpload(char *buffer, size_t size, size_t count, void *user)
{
    auto *upload = static_cast<Upload *>(user);
    const size_t room = size * count;
    // Curl calls this until the text is used up: 20000 bytes with room for 16384 go as 16384 and
    // 3616. After that it returns 0, the end of the data.
    const size_t left = upload->text->size() - upload->offset;
    const size_t n = std::min(room, left);
    std::memcpy(buffer, upload->text->data() + upload->offset, n);
    upload->offset += n;
    return n;
}

// Transports may be constructed on several threads, and the global setup must not run twice at
// once.
void initializeCurlOnce()
{
    static std::once_flag flag;
    std::call_once(flag, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

Error mailError(const std::string &reason)
{
    return Error::make(ErrorDomain::Korvane, EIO, reason);
}

} // namespace

SmtpMailTransport::SmtpMailTransport(std::shared_ptr<AccountSecrets> secrets)
    : m_secrets(std::move(secrets))
{
    initializeCurlOnce();
}

Status SmtpMailTransport::send(const MailAccount &account, const MailMessage &message)
{
    if (message.to.empty())
        return mailError("no recipient");
    Secret password;
    if (!account.user.empty()) {
        // A missing store becomes an ordinary error, handled together with a failed lookup.
        auto found = m_secrets
                         ? m_secrets->password(account.server, account.user, account.passwordFile)
                         : Result<Secret>(mailError("no password store"));
        if (!found)
            return mailError(
                "no password for " + account.user + ": " + found.error().message
                + (found.error().where.empty() ? "" : " (" + found.error().where + ")"));
        password = std::move(*found);
    }

    // The TLS library keeps state per thread (its random generators) until
    // the thread ends; the threads of the shared worker pool may outlive
    // every mail, so that state goes once the transfer is cleaned up.
    struct ThreadStateRelease
    {
        ~ThreadStateRelease() { OPENSSL_thread_stop(); }
    } releaseAfterCleanup;
    // Declared after releaseAfterCleanup and so destroyed before it: the handle is cleaned up
    // while the thread's TLS state still exists.
    std::unique_ptr<CURL, void (*)(CURL *)> curl(curl_easy_init(), curl_easy_cleanup);
    if (!curl)
        return mailError("the mail library could not start");
    CURL *c = curl.get();
    char errorText[CURL_ERROR_SIZE] = {};
    std::string text = composeMessage(message);
    Upload upload{&text};

    // Curl copies each string, so the temporaries may go, but not the list, which has to last
    // through the transfer.
    curl_slist *recipients = nullptr;
    for (const std::string &address : message.to)
        recipients = curl_slist_append(recipients, ("<" + address + ">").c_str());
    std::unique_ptr<curl_slist, void (*)(curl_slist *)> recipientList(recipients,
                                                                      curl_slist_free_all);

    curl_easy_setopt(c, CURLOPT_ERRORBUFFER, errorText);
    curl_easy_setopt(c, CURLOPT_URL, account.server.c_str());
#if LIBCURL_VERSION_NUM >= 0x075500
    curl_easy_setopt(c, CURLOPT_PROTOCOLS_STR, "smtp,smtps");
#else
    curl_easy_setopt(c, CURLOPT_PROTOCOLS, long(CURLPROTO_SMTP | CURLPROTO_SMTPS));
#endif
    // Without this curl may use signals for timeouts, which does not suit a program with several
    // threads.
    curl_easy_setopt(c, CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(c, CURLOPT_CONNECTTIMEOUT, 30L);
    // A stalled server gives up after a minute without progress.
    curl_easy_setopt(c, CURLOPT_LOW_SPEED_LIMIT, 1L);
    curl_easy_setopt(c, CURLOPT_LOW_SPEED_TIME, 60L);
    curl_easy_setopt(c, CURLOPT_SSL_VERIFYPEER, 1L);
    curl_easy_setopt(c, CURLOPT_SSL_VERIFYHOST, 2L);
    if (!m_caFile.empty())
        curl_easy_setopt(c, CURLOPT_CAINFO, m_caFile.c_str());
    // This governs STARTTLS. On loopback, TRY goes on in plain text if the server offers no TLS;
    // elsewhere ALL makes the transfer fail instead.
    if (!account.implicitTls())
        curl_easy_setopt(c, CURLOPT_USE_SSL, account.loopback() ? CURLUSESSL_TRY : CURLUSESSL_ALL);
    curl_easy_setopt(c, CURLOPT_MAIL_FROM, ("<" + account.from + ">").c_str());
    curl_easy_setopt(c, CURLOPT_MAIL_RCPT, recipients);
    curl_easy_setopt(c, CURLOPT_READFUNCTION, readUpload);
    curl_easy_setopt(c, CURLOPT_READDATA, &upload);
    curl_easy_setopt(c, CURLOPT_UPLOAD, 1L);
    curl_easy_setopt(c, CURLOPT_INFILESIZE_LARGE, static_cast<curl_off_t>(text.size()));
    if (!account.user.empty()) {
        curl_easy_setopt(c, CURLOPT_USERNAME, account.user.c_str());
        curl_easy_setopt(c, CURLOPT_PASSWORD, password.text().c_str());
    }

    const CURLcode code = curl_easy_perform(c);
    // The library keeps its own copy of the password until cleanup.
    curl_easy_setopt(c, CURLOPT_PASSWORD, "");
    // Done before the result is looked at, so a failed transfer wipes them too.
    password.wipe();
    wipeString(text);
    if (code != CURLE_OK) {
        // The buffer has the more exact message but may be left empty, hence the general text for
        // the code as a fallback.
        std::string reason = errorText[0] ? errorText : curl_easy_strerror(code);
        while (!reason.empty() && (reason.back() == '\n' || reason.back() == '\r'))
            reason.pop_back();
        return mailError(reason);
    }
    return {};
}

} // namespace kr::notify
