/*
 * Wraps GTK 2 widgets as controls. Each constructor makes its widget and connects signals to
 * callbacks that recover the control from the user-data pointer, so a control must keep its
 * address while its widget lives. Every text handed to GTK passes through ValidUtf8 first. TEdit
 * detects a cut insertion by comparing lengths around insert-text. TMemo sets a text view in a
 * scrolled window without scroll bars that scrolls on the wheel itself, and TMemoLines appends
 * text in one insertion, splitting long lines, with a mark that follows the end.
 */
#include "tervane/gui/Widgets.h"

#include <algorithm>
#include <cmath>

namespace tervane::gui {

std::string ValidUtf8(const std::string& text) {
    // Invalid sequences become U+FFFD; GLib allocates the result, so it is copied and then freed.
    gchar* valid = g_utf8_make_valid(text.data(), static_cast<gssize>(text.size()));
    std::string result(valid);
    g_free(valid);
    return result;
}

TControl::TControl(GtkWidget* widget, const TBounds& bounds, int tabOrder)
    : widget_(widget), bounds_(bounds), tabOrder_(tabOrder) {}

TButton::TButton(const TBounds& bounds, int tabOrder, const std::string& caption)
    : TControl(gtk_button_new_with_label(ValidUtf8(caption).c_str()), bounds, tabOrder) {
    // The unary plus turns the capture-less lambda into a plain function pointer that G_CALLBACK
    // can cast.
    g_signal_connect(Widget(), "clicked", G_CALLBACK(+[](GtkButton*, gpointer self) {
                         auto& button = *static_cast<TButton*>(self);
                         DispatchEvent(button.OnClick, button);
                     }),
                     this);
}

std::string TButton::Caption() const { return gtk_button_get_label(GTK_BUTTON(Widget())); }

// Emitting "clicked" sends OnClick down the same path as a real click, DispatchEvent included.
void TButton::Click() { gtk_button_clicked(GTK_BUTTON(Widget())); }

TEdit::TEdit(const TBounds& bounds, int tabOrder, const std::string& text)
    : TControl(gtk_entry_new(), bounds, tabOrder) {
    g_signal_connect(Widget(), "insert-text", G_CALLBACK(BeforeInsert), this);
    // One handler runs before GTK's default insertion and one after, so together they bracket it.
    g_signal_connect_after(Widget(), "insert-text", G_CALLBACK(AfterInsert), this);
    g_signal_connect(Widget(), "activate", G_CALLBACK(+[](GtkEntry*, gpointer self) {
                         auto& edit = *static_cast<TEdit*>(self);
                         DispatchEvent(edit.OnActivate, edit);
                     }),
                     this);
    SetText(text);
}

int TEdit::Length() const { return gtk_entry_get_text_length(GTK_ENTRY(Widget())); }

// The field cuts silently; comparing its length before and after the
// insertion tells whether it did.
void TEdit::BeforeInsert(GtkEditable*, const gchar* text, gint length, gint*, gpointer self) {
    auto& edit = *static_cast<TEdit*>(self);
    // Counted in characters, as Length is: 10 characters plus an insertion of "héllo" (6 bytes, 5
    // characters) expects 15.
    edit.expectedLength_ = edit.Length() + static_cast<int>(g_utf8_strlen(text, length));
}

void TEdit::AfterInsert(GtkEditable*, const gchar*, gint, gint*, gpointer self) {
    auto& edit = *static_cast<TEdit*>(self);
    if (edit.Length() < edit.expectedLength_) DispatchEvent(edit.OnTruncate, edit);
}

std::string TEdit::Text() const { return gtk_entry_get_text(GTK_ENTRY(Widget())); }

void TEdit::SetText(const std::string& text) { gtk_entry_set_text(GTK_ENTRY(Widget()), ValidUtf8(text).c_str()); }

namespace {

// A scrolled window scrolls on the wheel only through a scroll bar it shows;
// the frame shows none, so it moves the view itself, by the step GTK gives
// a wheel notch.
gboolean ScrollOnWheel(GtkWidget* frame, GdkEventScroll* event, gpointer) {
    // FALSE lets scrolls other than up and down go on to other handlers.
    if (event->direction != GDK_SCROLL_UP && event->direction != GDK_SCROLL_DOWN) return FALSE;
    GtkAdjustment* adjustment = gtk_scrolled_window_get_vadjustment(GTK_SCROLLED_WINDOW(frame));
    const gdouble page = gtk_adjustment_get_page_size(adjustment);
    // A notch moves by the page size to the power 2/3: a page of 216 px gives 36 px.
    const gdouble step = std::pow(page, 2.0 / 3.0);
    const gdouble value = gtk_adjustment_get_value(adjustment) + (event->direction == GDK_SCROLL_UP ? -step : step);
    // Text shorter than the view has no room to move: lower wins.
    gtk_adjustment_set_value(adjustment, std::max(gtk_adjustment_get_lower(adjustment),
                                                  std::min(value, gtk_adjustment_get_upper(adjustment) - page)));
    return TRUE;
}

// The text view sits in a frame-only scrolled window: a border like an entry's,
// no scroll bars, and the view can still scroll to the end.
GtkWidget* NewMemoFrame(GtkWidget* view) {
    GtkWidget* frame = gtk_scrolled_window_new(nullptr, nullptr);
    gtk_scrolled_window_set_policy(GTK_SCROLLED_WINDOW(frame), GTK_POLICY_NEVER, GTK_POLICY_NEVER);
    gtk_scrolled_window_set_shadow_type(GTK_SCROLLED_WINDOW(frame), GTK_SHADOW_IN);
    // Wraps at word breaks and breaks a word too long for the width between characters.
    gtk_text_view_set_wrap_mode(GTK_TEXT_VIEW(view), GTK_WRAP_WORD_CHAR);
    // Tab moves the focus on, as in every other control, instead of typing a tab.
    gtk_text_view_set_accepts_tab(GTK_TEXT_VIEW(view), FALSE);
    gtk_container_add(GTK_CONTAINER(frame), view);
    gtk_widget_show(view);
    g_signal_connect(frame, "scroll-event", G_CALLBACK(ScrollOnWheel), nullptr);
    return frame;
}

}  // namespace

TMemo::TMemo(const TBounds& bounds, int tabOrder, const std::string& text)
    : TMemo(gtk_text_view_new(), bounds, tabOrder, text) {}

TMemo::TMemo(GtkWidget* view, const TBounds& bounds, int tabOrder, const std::string& text)
    : TControl(NewMemoFrame(view), bounds, tabOrder), lines_(GTK_TEXT_VIEW(view)) {
    // On an empty buffer no newline comes before the first line; an empty text leaves the buffer
    // empty, with Count 0.
    lines_.Add(text);
}

TMemoLines::TMemoLines(GtkTextView* view) : view_(view) {
    GtkTextIter end;
    gtk_text_buffer_get_end_iter(Buffer(), &end);
    // Right gravity: text inserted at the end goes before the mark, so it keeps marking the end.
    end_ = gtk_text_buffer_create_mark(Buffer(), nullptr, &end, FALSE);
}

void TMemoLines::Add(const std::string& line) { Add(std::vector<std::string>{line}); }

void TMemoLines::Add(const std::vector<std::string>& lines) {
    if (lines.empty()) return;
    GtkTextBuffer* buffer = Buffer();
    // Only an empty buffer starts without a newline; every later piece, each continuation of a
    // split line included, starts with one.
    bool first = gtk_text_buffer_get_char_count(buffer) == 0;
    std::string text;
    for (const std::string& line : lines) {
        const std::string valid = ValidUtf8(line);
        const char* piece = valid.c_str();
        const char* const end = piece + valid.size();
        do {
            if (!first) text += '\n';
            first = false;
            const char* next = piece;
            // Counts UTF-8 characters, not bytes: a line of 600 characters becomes pieces of 256,
            // 256 and 88. The do-while runs once for an empty line, so that line still gets its
            // break.
            for (int n = 0; n < MaxLineChars && next != end; ++n) next = g_utf8_next_char(next);
            text.append(piece, next);
            piece = next;
        } while (piece != end);
    }
    GtkTextIter end;
    gtk_text_buffer_get_end_iter(buffer, &end);
    gtk_text_buffer_insert(buffer, &end, text.data(), static_cast<gint>(text.size()));
    // The mark moved with the insertion, so this brings the new end into view.
    gtk_text_view_scroll_mark_onscreen(view_, end_);
}

int TMemoLines::Count() const {
    GtkTextBuffer* buffer = Buffer();
    // An empty buffer reports 0 here, so Count matches what Add added.
    return gtk_text_buffer_get_char_count(buffer) > 0 ? gtk_text_buffer_get_line_count(buffer) : 0;
}

std::string TMemoLines::operator[](int index) const {
    GtkTextIter start;
    GtkTextIter end;
    gtk_text_buffer_get_iter_at_line(Buffer(), &start, index);
    end = start;
    // An iterator already at a line end, as on an empty line, would be moved to the end of the
    // next line, so only one that is not there is advanced; the newline is left out.
    if (!gtk_text_iter_ends_line(&end)) gtk_text_iter_forward_to_line_end(&end);
    gchar* text = gtk_text_iter_get_text(&start, &end);
    std::string result(text);
    g_free(text);
    return result;
}

}  // namespace tervane::gui
