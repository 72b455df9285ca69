// Sends one mail through an account file with the program's own password
// stores (Secret Service, then the password file): the Secret Service test
// runs it on a private session bus.
//   kr_notify_sendprobe <account.plist> <recipient>

#include "app/notify/mailaccount.h"
#include "app/notify/mailtransport.h"

#include <cstdio>
#include <ctime>

int main(int argc, char **argv)
{
    using namespace kr::notify;
    if (argc != 3) {
        std::fprintf(stderr, "usage: %s <account.plist> <recipient>\n", argv[0]);
        return 2;
    }
    auto account = compileMailAccount(argv[1]);
    if (!account) {
        std::fprintf(stderr, "%s\n", account.error().describe().c_str());
        return 2;
    }
    MailMessage message;
    message.from = account->from;
    message.to = plainRecipients({argv[2]});
    message.subject = "Korvane: probe";
    message.body = "probe";
    message.date = std::time(nullptr);
    message.messageId = newMessageId("localhost");
    SmtpMailTransport transport;
    const kr::Status sent = transport.send(*account, message);
    if (!sent) {
        std::fprintf(stderr, "%s\n", sent.error().message.c_str());
        return 1;
    }
    std::printf("sent\n");
    return 0;
}
