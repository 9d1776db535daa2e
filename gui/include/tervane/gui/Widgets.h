// Controls placed at fixed positions on a window.
#pragma once

#include <gtk/gtk.h>

#include <string>
#include <vector>

#include "tervane/gui/Object.h"

namespace tervane::gui {

// Position and size on the window, in pixels at the window's design density.
struct TBounds {
    int Left;
    int Top;
    int Width;
    int Height;
};

// A GTK widget with its designed bounds. The window it is added to places it,
// and destroying that window destroys the widget.
class TControl : public TObject {
public:
    TControl(const TControl&) = delete;
    TControl& operator=(const TControl&) = delete;

    GtkWidget* Widget() const { return widget_; }
    const TBounds& Bounds() const { return bounds_; }
    int TabOrder() const { return tabOrder_; }

protected:
    TControl(GtkWidget* widget, const TBounds& bounds, int tabOrder);

private:
    GtkWidget* widget_;
    TBounds bounds_;
    int tabOrder_;
};

class TButton : public TControl {
public:
    TButton(const TBounds& bounds, int tabOrder, const std::string& caption);

    std::string Caption() const;
    // Clicks the button as a user would: OnClick runs through the widget's signal.
    void Click();

    TNotifyEvent OnClick;
};

// Single-line text field. GTK 2's field holds at most 65,534 bytes and cuts
// whatever an insertion brings beyond that.
class TEdit : public TControl {
public:
    TEdit(const TBounds& bounds, int tabOrder, const std::string& text);

    std::string Text() const;
    void SetText(const std::string& text);
    // The characters in the field.
    int Length() const;

    // Fired once an insertion (typed, pasted or set) has been cut, after the
    // field took what fits.
    TNotifyEvent OnTruncate;
    // Fired when Enter is pressed in the field.
    TNotifyEvent OnActivate;

private:
    static void BeforeInsert(GtkEditable* editable, const gchar* text, gint length, gint* position, gpointer self);
    static void AfterInsert(GtkEditable* editable, const gchar* text, gint length, gint* position, gpointer self);

    int expectedLength_ = 0;
};

// The lines of a memo, held in its text buffer.
class TMemoLines {
public:
    explicit TMemoLines(GtkTextView* view);

    // GTK 2 lays out a line of text in one go, at a cost that grows with the
    // square of its length (at a memo's width a line of 2,000 characters
    // without spaces takes 0.4 s, one of 16,000 takes 16 s, and the window
    // answers nothing meanwhile). A longer line added is continued on further
    // lines of at most this many characters.
    static constexpr int MaxLineChars = 256;

    // Appends one line at the end and scrolls it into view.
    void Add(const std::string& line);
    // Appends the lines in order, as Add each, with one change of the text and one scroll.
    void Add(const std::vector<std::string>& lines);
    int Count() const;
    std::string operator[](int index) const;

private:
    GtkTextBuffer* Buffer() const { return gtk_text_view_get_buffer(view_); }

    GtkTextView* view_;
    GtkTextMark* end_;  // follows the end of the text, so that new lines can be scrolled to
};

// Editable multi-line text that wraps at its width and has no scroll bars;
// the mouse wheel scrolls it all the same.
class TMemo : public TControl {
public:
    TMemo(const TBounds& bounds, int tabOrder, const std::string& text);

    TMemoLines& Lines() { return lines_; }

private:
    TMemo(GtkWidget* view, const TBounds& bounds, int tabOrder, const std::string& text);

    TMemoLines lines_;
};

// GTK takes UTF-8 only; bytes that are not valid UTF-8 are shown as U+FFFD.
std::string ValidUtf8(const std::string& text);

}  // namespace tervane::gui
