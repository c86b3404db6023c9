#pragma once

#include <chrono>
#include <functional>

class QDialog;
class QWidget;

// The white background of the main window, its screens and the top-30 window. The palette sets
// only the window role, so the children that paint their own base (memos, edit fields) keep it.
void PaintWhite(QWidget *widget);

enum class CentreArea {
    PrimaryScreen,
    // The area that spans all monitors.
    Desktop,
};

// Centres window on area the first time it is shown, never above or left of 0,0; later showings
// leave it where it was. The move happens before the window is mapped, so it never shows
// elsewhere first.
void CentreWhenFirstShown(QWidget *window, CentreArea area);

// Runs work once from the event loop: after window's first frame has reached the screen, or at
// deadline should none have by then. Nothing runs once window is gone.
void RunAfterFirstPaint(QWidget *window, std::chrono::milliseconds deadline,
                        std::function<void()> work);

// Whatever was under the pointer in window stops being so when window is hidden. A Wayland
// compositor tells no window that the pointer left a surface the window destroyed, so a flat
// button under the pointer would come back with its hover frame drawn.
void ForgetPointerWhenHidden(QWidget *window);

// True where the program draws the title bars of its windows itself: on Wayland. Qt 6.4 draws
// them there only after loading EGL (Mesa and LLVM, some 50 MB) to ask whether it may, and
// GNOME's compositor draws none for a client; so the program turns Qt's off
// (QT_WAYLAND_DISABLE_WINDOWDECORATION) and draws its own.
bool DrawsOwnTitleBars();

// Gives window a title bar of its own above its client area, which keeps its size: the window's
// title, a drag on the bar moves the window, and a close button where the window has one
// (Qt::WindowCloseButtonHint). Call it before the window is first shown.
void AddOwnTitleBar(QWidget *window);

// The window never stays minimised: whatever minimises it (a window manager's title-bar button or
// key, a task bar, a window it is tied to going down with it), it comes back at once. The game's
// windows stand over a veil that dims the whole screen; a minimised one would leave the player
// nothing to bring it back with.
void RefuseMinimising(QWidget *window);

// The window manager offers only to move window: a title bar and a border with neither a window
// menu nor buttons. For X11, where Qt writes the Motif hints of such a title bar with its
// functions alone and leaves its decorations to the window manager, which may add every button
// it knows. Call it before the window is first shown.
void OfferOnlyMoving(QWidget *window);

// Whenever window becomes the active window (a click on it, on a desktop that gives the focus to
// any window clicked), the focus goes on to the window that front() names, if any.
void PassFocusOn(QWidget *window, std::function<QWidget *()> front);

// For dialogs without a cancel button: Esc would end them without their own close steps, so it
// does nothing.
void IgnoreEscape(QDialog *dialog);
