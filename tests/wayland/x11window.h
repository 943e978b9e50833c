#pragma once

// A plain X11 window of a test's own on the session's Xwayland, asking to stand at a place of
// the test's choosing (USPosition | USSize in WM_NORMAL_HINTS, which mutter and KWin honour):
// what the harness tests see the pointer and the compositor's placing through.

#include "e2e/xhelpers.h"

#include <QByteArray>
#include <QPoint>
#include <QRect>

#include <xcb/xcb.h>

class PlacedX11Window
{
public:
    // Created, given its place (and `title` as WM_NAME, if any) and mapped.
    PlacedX11Window(const xh::XConnection &x, const QRect &r, uint32_t eventMask, const QByteArray &title = {})
        : x_(x)
    {
        xcb_connection_t *c = x.get();
        id_ = xcb_generate_id(c);
        const uint32_t values[] = {0x336699u, eventMask};
        xcb_create_window(c, XCB_COPY_FROM_PARENT, id_, x.root(), int16_t(r.x()), int16_t(r.y()),
                          uint16_t(r.width()), uint16_t(r.height()), 0, XCB_WINDOW_CLASS_INPUT_OUTPUT,
                          XCB_COPY_FROM_PARENT, XCB_CW_BACK_PIXEL | XCB_CW_EVENT_MASK, values);
        // WM_NORMAL_HINTS: USPosition | USSize, then x, y, width, height.
        uint32_t hints[18] = {1u | 2u, uint32_t(r.x()), uint32_t(r.y()), uint32_t(r.width()), uint32_t(r.height())};
        xcb_change_property(c, XCB_PROP_MODE_REPLACE, id_, XCB_ATOM_WM_NORMAL_HINTS, XCB_ATOM_WM_SIZE_HINTS, 32, 18,
                            hints);
        if (!title.isEmpty())
            xcb_change_property(c, XCB_PROP_MODE_REPLACE, id_, XCB_ATOM_WM_NAME, XCB_ATOM_STRING, 8,
                                uint32_t(title.size()), title.constData());
        xcb_map_window(c, id_);
        xcb_flush(c);
    }
    ~PlacedX11Window()
    {
        xcb_destroy_window(x_.get(), id_);
        x_.sync();
    }
    PlacedX11Window(const PlacedX11Window &) = delete;
    PlacedX11Window &operator=(const PlacedX11Window &) = delete;

    xcb_window_t id() const { return id_; }

    // Where its top-left pixel is on the root (once the compositor has placed and mapped it);
    // (-1, -1) where the server does not say.
    QPoint rootPosition() const
    {
        auto r = xh::reply(xcb_translate_coordinates_reply(
            x_.get(), xcb_translate_coordinates(x_.get(), id_, x_.root(), 0, 0), nullptr));
        return r ? QPoint(r->dst_x, r->dst_y) : QPoint(-1, -1);
    }

protected:
    const xh::XConnection &x_;
    xcb_window_t id_ = 0;
};
