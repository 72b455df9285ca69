/*
 * Turns the feed's XML into FeedRelease records and carries them through the updater's UpdateItem
 * and back. The parser reads token by token: a release's start tag opens a record, its children
 * fill it and its end tag stores it. Unreadable fields become "unknown" values, while a broken
 * document yields no list. The two converters share the keys of the info dictionary, so a key or
 * type changed in one must change in the other.
 */
#include "app/update/updatefeed.h"

#include <QXmlStreamReader>

namespace kr::app::update {

namespace {

std::optional<QDateTime> feedDate(const QString &text)
{
    if (text.isEmpty())
        return std::nullopt;
    QDateTime t = QDateTime::fromString(text, Qt::ISODateWithMs);
    if (!t.isValid()) {
        const QDate d = QDate::fromString(text, Qt::ISODate);
        if (d.isValid())
            t = QDateTime(d, QTime(0, 0), Qt::UTC);
    }
    if (!t.isValid())
        return std::nullopt;
    // A time with an offset becomes the same instant in UTC: 13:00+01:00 is stored as 12:00.
    return t.toUTC();
}

} // namespace

std::optional<std::vector<FeedRelease>> parseUpdateFeed(const QByteArray &xml)
{
    QXmlStreamReader reader(xml);
    std::vector<FeedRelease> releases;
    std::optional<FeedRelease> current;
    bool sawRoot = false;
    while (!reader.atEnd()) {
        const auto token = reader.readNext();
        if (token == QXmlStreamReader::StartElement) {
            const auto name = reader.name();
            const auto attrs = reader.attributes();
            if (!sawRoot) {
                sawRoot = true;
                // The first element decides: any other root ends the parse at once, before a
                // release is read.
                if (name != QLatin1String("releases"))
                    return std::nullopt;
                continue;
            }
            if (name == QLatin1String("release")) {
                // A fresh record, so nothing from the release before carries over.
                current = FeedRelease{};
                current->version = attrs.value("version").toString().trimmed().toStdString();
                current->date = feedDate(attrs.value("date").toString().trimmed());
                current->minimumSystemVersion
                    = attrs.value("minimumSystemVersion").toString().trimmed().toStdString();
            } else if (current && name == QLatin1String("archive")) {
                current->archiveURL = QUrl(attrs.value("url").toString().trimmed());
                bool ok = false;
                const qint64 length = attrs.value("length").toString().trimmed().toLongLong(&ok);
                // Missing, unreadable and negative lengths all become -1; "0" stays 0.
                current->archiveLength = ok && length >= 0 ? length : -1;
                // Aborting on errors refuses the whole text, where the default would skip bad
                // characters and return other bytes.
                const auto decoded = QByteArray::fromBase64Encoding(
                    attrs.value("signature").toString().trimmed().toLatin1(),
                    QByteArray::AbortOnBase64DecodingErrors);
                current->signature = decoded ? *decoded : QByteArray();
            } else if (current && name == QLatin1String("notes")) {
                // This reads past the closing tag of the notes, so the loop doesn't see it. Text
                // inside nested elements is kept instead of raising an error.
                current->notes = reader.readElementText(QXmlStreamReader::IncludeChildElements);
            }
        } else if (token == QXmlStreamReader::EndElement && current
                   && reader.name() == QLatin1String("release")) {
            if (!current->version.empty())
                releases.push_back(std::move(*current));
            // Moving from the record leaves the optional filled. Without the reset, an archive
            // element after the release would still find a current one.
            current.reset();
        }
    }
    // An error near the end also discards the releases read before it. A root without releases is
    // fine and gives an empty list.
    if (reader.hasError() || !sawRoot)
        return std::nullopt;
    return releases;
}

UpdateItem toUpdateItem(const FeedRelease &release)
{
    UpdateItem item;
    item.version = release.version;
    item.displayVersion = release.version;
    // An unknown date gets no key, which fromUpdateItem reads back as no date.
    if (release.date)
        item.info["date"]
            = Value(Value::Date::fromUnixTime(double(release.date->toMSecsSinceEpoch()) / 1000.0));
    item.info["minimumSystemVersion"] = Value(release.minimumSystemVersion);
    item.info["url"] = Value(release.archiveURL.toString(QUrl::FullyEncoded).toStdString());
    item.info["length"] = Value(int64_t(release.archiveLength));
    item.info["signature"] = Value(Value::Data(release.signature.begin(), release.signature.end()));
    item.info["notes"] = Value(release.notes.toStdString());
    return item;
}

FeedRelease fromUpdateItem(const UpdateItem &item)
{
    FeedRelease r;
    r.version = item.version;
    auto get = [&](const char *key) {
        auto it = item.info.find(key);
        return it == item.info.end() ? Value() : it->second;
    };
    if (Value d = get("date"); d.type() == Value::Type::Date)
        r.date = QDateTime::fromMSecsSinceEpoch(qint64(d.toDate().unixTime() * 1000.0), Qt::UTC);
    r.minimumSystemVersion = get("minimumSystemVersion").toString();
    // Strict parsing matches the fully encoded text written by toUpdateItem, so no guesswork
    // repairs it.
    r.archiveURL = QUrl(QString::fromStdString(get("url").toString()), QUrl::StrictMode);
    r.archiveLength = get("length").isNumber() ? get("length").toInt64() : -1;
    const Value::Data sig = get("signature").toData();
    // Copies by pointer and size, because the signature may contain zero bytes and `sig` ends with
    // this method.
    r.signature = QByteArray(reinterpret_cast<const char *>(sig.data()), qsizetype(sig.size()));
    r.notes = QString::fromStdString(get("notes").toString());
    return r;
}

} // namespace kr::app::update
