#pragma once

// The pointer of a KWin session moved as a test needs: a Wayland client of KWin's fake input
// (org_kde_kwin_fake_input version 4, which KWin offers to any client only with
// KWIN_WAYLAND_NO_PERMISSION_CHECKS=1). It connects to $WAYLAND_DISPLAY, authenticates, and
// moves the pointer to absolute positions in KWin's global coordinates (logical pixels: on an
// output of scale 2, half of the output's device pixels).

#include <QPointF>
#include <QString>

struct wl_display;
struct wl_registry;
struct org_kde_kwin_fake_input;

class FakeInput
{
public:
    FakeInput() = default;
    ~FakeInput();
    FakeInput(const FakeInput &) = delete;
    FakeInput &operator=(const FakeInput &) = delete;

    // Connects and authenticates; false (and error()) when KWin does not offer version 4.
    bool start();
    // Sends the motion and waits until KWin has handled it (a round trip): the clients under the
    // pointer are told of it a little later, so a test waits for its effect.
    bool moveTo(QPointF global);
    QString error() const { return error_; }

private:
    static void global(void *data, wl_registry *registry, unsigned name, const char *interface, unsigned version);
    static void globalRemove(void *data, wl_registry *registry, unsigned name);
    bool failed(const QString &why);

    wl_display *display_ = nullptr;
    wl_registry *registry_ = nullptr;
    org_kde_kwin_fake_input *fake_ = nullptr;
    unsigned offeredVersion_ = 0;
    QString error_;
};
