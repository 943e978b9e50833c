/*
 * Moves the compositor's pointer through its fake-input Wayland protocol. start() connects, lets
 * the registry listener bind the fake-input global, then authenticates; moveTo() sends absolute
 * motion and waits for a round trip. The static global() callback reaches the object through the
 * listener's data pointer and fills fake_ and offeredVersion_, which start() then checks. Every
 * failure stores its reason through failed() and returns false.
 */
#include "wayland/fakeinput.h"

#include "fake-input-client-protocol.h"

#include <wayland-client.h>

#include <cstring>

namespace {
// The global is always bound at exactly this version, and one offered below it is refused, so a
// non-null fake_ always has absolute motion.
constexpr unsigned kVersion = 4; // pointer_motion_absolute came with 3
}

FakeInput::~FakeInput()
{
    // The protocol objects are released before the display connection they belong to.
    if (fake_)
        org_kde_kwin_fake_input_destroy(fake_);
    if (registry_)
        wl_registry_destroy(registry_);
    if (display_)
        wl_display_disconnect(display_);
}

void FakeInput::global(void *data, wl_registry *registry, unsigned name, const char *interface, unsigned version)
{
    auto *self = static_cast<FakeInput *>(data);
    // Only the first fake-input global is taken; once fake_ is set, later announcements are
    // ignored.
    if (std::strcmp(interface, org_kde_kwin_fake_input_interface.name) != 0 || self->fake_)
        return;
    // Kept even when refused, so start() can report it: an offer of 3 gives "version 3, not 4".
    self->offeredVersion_ = version;
    if (version < kVersion)
        return;
    self->fake_ = static_cast<org_kde_kwin_fake_input *>(
        wl_registry_bind(registry, name, &org_kde_kwin_fake_input_interface, kVersion));
}

void FakeInput::globalRemove(void *, wl_registry *, unsigned) {}

bool FakeInput::start()
{
    display_ = wl_display_connect(nullptr);
    if (!display_)
        return failed(QStringLiteral("cannot connect to the Wayland display $WAYLAND_DISPLAY=%1")
                          .arg(qEnvironmentVariable("WAYLAND_DISPLAY")));
    registry_ = wl_display_get_registry(display_);
    // Static, because libwayland keeps the listener's address after this call returns.
    static const wl_registry_listener listener = {&FakeInput::global, &FakeInput::globalRemove};
    wl_registry_add_listener(registry_, &listener, this);
    // The round trip makes the server announce every global, so global() has run before fake_ is
    // checked.
    if (wl_display_roundtrip(display_) < 0)
        return failed(QStringLiteral("the Wayland connection broke"));
    if (!fake_) {
        return failed(offeredVersion_ ? QStringLiteral("KWin offers org_kde_kwin_fake_input version %1, not %2")
                                            .arg(offeredVersion_).arg(kVersion)
                                      : QStringLiteral("no org_kde_kwin_fake_input (KWin without "
                                                       "KWIN_WAYLAND_NO_PERMISSION_CHECKS=1?)"));
    }
    org_kde_kwin_fake_input_authenticate(fake_, "vizzolen tests", "moves the pointer for the tests");
    // Makes sure the compositor has handled authenticate before start() reports success.
    if (wl_display_roundtrip(display_) < 0)
        return failed(QStringLiteral("the Wayland connection broke after authenticate"));
    return true;
}

bool FakeInput::moveTo(QPointF global)
{
    if (!fake_)
        return failed(QStringLiteral("fake input not started"));
    org_kde_kwin_fake_input_pointer_motion_absolute(fake_, wl_fixed_from_double(global.x()),
                                                    wl_fixed_from_double(global.y()));
    if (wl_display_roundtrip(display_) < 0)
        return failed(QStringLiteral("the Wayland connection broke"));
    return true;
}

bool FakeInput::failed(const QString &why)
{
    error_ = why;
    return false;
}
