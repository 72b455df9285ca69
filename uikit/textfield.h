#pragma once

// A one-line text field of the kit, and the small interfaces the text
// styles restyle through (so that other kit controls can take a style too).

#include "uikit/attributedstring.h"

#include <QWidget>

namespace kr::ui {

// What a text style needs of a text field.
class StylableTextField
{
public:
    virtual ~StylableTextField() = default;
    // The field's current plain text.
    virtual QString stringValue() const = 0;
    virtual void setToolTipText(const QString &text) = 0;
    virtual void setTextColor(const QColor &color) = 0;
    virtual void setCellFont(const QFont &font) = 0;
    virtual void setAttributedStringValue(const AttributedString &value) = 0;
};

// What a text style needs of a button with a title.
class StylableButton
{
public:
    virtual ~StylableButton() = default;
    virtual QString title() const = 0;
    virtual void setAttributedTitle(const AttributedString &title) = 0;
};

// A non-editable text field: plain text in its text colour and font, or an
// attributed value that overrides them where it has attributes. Setting
// plain text drops the attributed value. It shows one line, vertically
// centred; a wrapping field lays its text out from the top over as many
// lines as fit, optionally ending the last of them in an ellipsis when more
// text follows.
class TextField : public QWidget, public StylableTextField
{
public:
    explicit TextField(QWidget *parent = nullptr);

    QString stringValue() const override { return m_value.string(); }
    void setStringValue(const QString &text);
    void setToolTipText(const QString &text) override { setToolTip(text); }
    QColor textColor() const { return m_textColor; }
    void setTextColor(const QColor &color) override;
    QFont cellFont() const { return m_font; }
    void setCellFont(const QFont &font) override;
    const AttributedString &attributedStringValue() const { return m_value; }
    void setAttributedStringValue(const AttributedString &value) override;
    bool wraps() const { return m_wraps; }
    void setWraps(bool on);
    bool truncatesLastVisibleLine() const { return m_truncatesLastVisibleLine; }
    void setTruncatesLastVisibleLine(bool on);

protected:
    void paintEvent(QPaintEvent *event) override;

private:
    AttributedString m_value;
    QColor m_textColor;
    QFont m_font;
    bool m_wraps = false;
    bool m_truncatesLastVisibleLine = false;
};

} // namespace kr::ui
