// LD_PRELOAD shim for the tests that watch what the real program sends to the X server: each
// wrapped libxcb call bumps a counter in a file the test maps too (VZLN_REQUEST_COUNTER, see
// requestcount.h), then calls the real function, found with dlsym(RTLD_NEXT). The program's
// own code is not changed, nor asked.
//
// The shim can also hold the program still right after a copy has been done on the server,
// for the test to draw on the screen at exactly that moment: the test arms it, the next
// xcb_copy_area from the root goes out, a round trip makes sure the server has done it, the
// shim says it is holding, and it returns only once the test lets it go (or after 10 s).

#include "e2e/requestcount.h"

#include <xcb/render.h>
#include <xcb/shm.h>
#include <xcb/xcb.h>

#include <cstdlib>
#include <ctime>
#include <dlfcn.h>
#include <fcntl.h>
#include <sys/mman.h>
#include <unistd.h>

using namespace requestcount;

namespace {

// Maps the test's counter file once per process, on the first call; the function-local static
// makes that first initialisation thread-safe. The result is cached, so if the variable is unset,
// the file cannot be opened or the mapping fails, every later call also returns null. In that case
// each wrapper below only counts nothing, holds nothing and forwards.
std::uint64_t *counters()
{
    static std::uint64_t *mapped = []() -> std::uint64_t * {
        const char *path = std::getenv("VZLN_REQUEST_COUNTER");
        if (!path)
            return nullptr;
        const int fd = open(path, O_RDWR);
        if (fd < 0)
            return nullptr;
        // MAP_SHARED makes increments here visible through the test's own mapping of the same
        // file, which the test fills with kBytes zeros before starting the program. The descriptor
        // is closed right after, because a mapping outlives it.
        void *p = mmap(nullptr, kBytes, PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
        close(fd);
        return p == MAP_FAILED ? nullptr : static_cast<std::uint64_t *>(p);
    }();
    return mapped;
}

// A sequentially consistent atomic increment, so that several threads of the program never lose a
// count and the test, reading from its own process, sees each one.
void bump(Slot which)
{
    if (std::uint64_t *c = counters())
        __atomic_fetch_add(&c[which], 1, __ATOMIC_SEQ_CST);
}

// RTLD_NEXT finds the next definition of `name` after this library in the search order, which is
// libxcb's own, so a wrapper never calls itself. Each caller keeps the result in a function-local
// static, so the lookup happens once per wrapper.
template <class F>
F real(const char *name)
{
    return reinterpret_cast<F>(dlsym(RTLD_NEXT, name));
}

// Holds only for a copy whose source is the first screen's root window; copies between the
// program's own drawables pass straight through. One arming gives exactly one hold, and the state
// ends at kIdle, so the test must arm again for every round.
void holdAfterCopy(xcb_connection_t *c, xcb_drawable_t source)
{
    std::uint64_t *k = counters();
    if (!k || source != xcb_setup_roots_iterator(xcb_get_setup(c)).data->root)
        return; // not a capture of the screen: Qt's own copies, say
    std::uint64_t armed = kArmed;
    // Claims the hold by moving kArmed to kTaking atomically: if two threads copy at once, only
    // one wins, and any copy while idle, taking, holding or released returns here without waiting.
    if (!__atomic_compare_exchange_n(&k[kHold], &armed, kTaking, false, __ATOMIC_SEQ_CST, __ATOMIC_SEQ_CST))
        return;
    // The copy is done on the server once the answer to a later request is back.
    free(xcb_get_input_focus_reply(c, xcb_get_input_focus(c), nullptr));
    // kHolding is published only after the round trip above, so a test that sees it knows the copy
    // is done on the server and that nothing the program sends later has gone out yet.
    __atomic_store_n(&k[kHold], kHolding, __ATOMIC_SEQ_CST);
    // Polls in 1 ms sleeps for at most 10000 turns, at least about 10 s. If the test never writes
    // kReleased, the program goes on anyway rather than hanging.
    for (int i = 0; i < 10000 && __atomic_load_n(&k[kHold], __ATOMIC_SEQ_CST) != kReleased; ++i) {
        const timespec ms{0, 1000000};
        nanosleep(&ms, nullptr);
    }
    // Reset whether released or timed out; the test waits for kIdle to know the program has gone
    // on.
    __atomic_store_n(&k[kHold], kIdle, __ATOMIC_SEQ_CST);
}

// `target` 0 for a composite, whose destination is a picture: the program composites only into
// its view.
void holdAfterDraw(xcb_connection_t *c, xcb_drawable_t target)
{
    // The plain load is a quick way out while not armed. It also means the target check below
    // never runs, nor leaves any trace, on the common path.
    std::uint64_t *k = counters();
    if (!k || __atomic_load_n(&k[kDrawHold], __ATOMIC_SEQ_CST) != kArmed)
        return;
    // kDrawTarget is a 64-bit slot truncated to the 32-bit drawable id. For example, with the
    // target set to the view's id, a put into a pixmap with another id returns here and leaves
    // kDrawHold armed for a later drawing into the view.
    if (target && target != xcb_drawable_t(__atomic_load_n(&k[kDrawTarget], __ATOMIC_SEQ_CST)))
        return; // into another window or a pixmap: the panel, Qt's backing store, a capture
    std::uint64_t armed = kArmed;
    if (!__atomic_compare_exchange_n(&k[kDrawHold], &armed, kTaking, false, __ATOMIC_SEQ_CST, __ATOMIC_SEQ_CST))
        return;
    // The same round trip as for copies: the reply to a later request proves the drawing request
    // was executed.
    free(xcb_get_input_focus_reply(c, xcb_get_input_focus(c), nullptr));
    __atomic_store_n(&k[kDrawHold], kHolding, __ATOMIC_SEQ_CST);
    for (int i = 0; i < 10000 && __atomic_load_n(&k[kDrawHold], __ATOMIC_SEQ_CST) != kReleased; ++i) {
        const timespec ms{0, 1000000};
        nanosleep(&ms, nullptr);
    }
    __atomic_store_n(&k[kDrawHold], kIdle, __ATOMIC_SEQ_CST);
}

} // namespace

extern "C" {

// Counted before forwarding; the tests take this slot as the number of refresh ticks the program
// has begun.
xcb_query_pointer_cookie_t xcb_query_pointer(xcb_connection_t *c, xcb_window_t window)
{
    static auto f = real<xcb_query_pointer_cookie_t (*)(xcb_connection_t *, xcb_window_t)>("xcb_query_pointer");
    bump(kPointerQueries);
    return f(c, window);
}

// The unchecked variant goes into the same slot, so a tick is counted whichever form the program
// uses.
xcb_query_pointer_cookie_t xcb_query_pointer_unchecked(xcb_connection_t *c, xcb_window_t window)
{
    static auto f =
        real<xcb_query_pointer_cookie_t (*)(xcb_connection_t *, xcb_window_t)>("xcb_query_pointer_unchecked");
    bump(kPointerQueries);
    return f(c, window);
}

using Copy = xcb_void_cookie_t (*)(xcb_connection_t *, xcb_drawable_t, xcb_drawable_t, xcb_gcontext_t, int16_t,
                                   int16_t, int16_t, int16_t, uint16_t, uint16_t);

// The request is forwarded before counting and holding, so it is already queued when the hold's
// round trip flushes the connection. Both holds may run for one call, one after the other: a copy
// from the root into the armed target could wait up to about 10 s in each.
xcb_void_cookie_t xcb_copy_area(xcb_connection_t *c, xcb_drawable_t src, xcb_drawable_t dst, xcb_gcontext_t gc,
                                int16_t sx, int16_t sy, int16_t dx, int16_t dy, uint16_t w, uint16_t h)
{
    static auto f = real<Copy>("xcb_copy_area");
    const xcb_void_cookie_t cookie = f(c, src, dst, gc, sx, sy, dx, dy, w, h);
    bump(kCopies);
    holdAfterCopy(c, src);
    holdAfterDraw(c, dst);
    return cookie;
}

// Same path as the unchecked form. The cookie is returned untouched, so the caller can still ask
// for the request's error.
xcb_void_cookie_t xcb_copy_area_checked(xcb_connection_t *c, xcb_drawable_t src, xcb_drawable_t dst,
                                        xcb_gcontext_t gc, int16_t sx, int16_t sy, int16_t dx, int16_t dy,
                                        uint16_t w, uint16_t h)
{
    static auto f = real<Copy>("xcb_copy_area_checked");
    const xcb_void_cookie_t cookie = f(c, src, dst, gc, sx, sy, dx, dy, w, h);
    bump(kCopies);
    holdAfterCopy(c, src);
    holdAfterDraw(c, dst);
    return cookie;
}

using Composite = xcb_void_cookie_t (*)(xcb_connection_t *, uint8_t, xcb_render_picture_t, xcb_render_picture_t,
                                        xcb_render_picture_t, int16_t, int16_t, int16_t, int16_t, int16_t, int16_t,
                                        uint16_t, uint16_t);

// The target 0 passed to holdAfterDraw skips its kDrawTarget check, so while kDrawHold is armed
// any composite takes the hold, whatever picture it draws into.
xcb_void_cookie_t xcb_render_composite(xcb_connection_t *c, uint8_t op, xcb_render_picture_t src,
                                       xcb_render_picture_t mask, xcb_render_picture_t dst, int16_t sx, int16_t sy,
                                       int16_t mx, int16_t my, int16_t dx, int16_t dy, uint16_t w, uint16_t h)
{
    static auto f = real<Composite>("xcb_render_composite");
    bump(kComposites);
    const xcb_void_cookie_t cookie = f(c, op, src, mask, dst, sx, sy, mx, my, dx, dy, w, h);
    holdAfterDraw(c, 0);
    return cookie;
}

xcb_void_cookie_t xcb_render_composite_checked(xcb_connection_t *c, uint8_t op, xcb_render_picture_t src,
                                               xcb_render_picture_t mask, xcb_render_picture_t dst, int16_t sx,
                                               int16_t sy, int16_t mx, int16_t my, int16_t dx, int16_t dy,
                                               uint16_t w, uint16_t h)
{
    static auto f = real<Composite>("xcb_render_composite_checked");
    bump(kComposites);
    const xcb_void_cookie_t cookie = f(c, op, src, mask, dst, sx, sy, mx, my, dx, dy, w, h);
    holdAfterDraw(c, 0);
    return cookie;
}

using Fill = xcb_void_cookie_t (*)(xcb_connection_t *, uint8_t, xcb_render_picture_t, xcb_render_color_t, uint32_t,
                                   const xcb_rectangle_t *);

// Fills are only counted: no hold is taken after them.
xcb_void_cookie_t xcb_render_fill_rectangles(xcb_connection_t *c, uint8_t op, xcb_render_picture_t dst,
                                             xcb_render_color_t colour, uint32_t n, const xcb_rectangle_t *rects)
{
    static auto f = real<Fill>("xcb_render_fill_rectangles");
    bump(kFills);
    return f(c, op, dst, colour, n, rects);
}

xcb_void_cookie_t xcb_render_fill_rectangles_checked(xcb_connection_t *c, uint8_t op, xcb_render_picture_t dst,
                                                     xcb_render_color_t colour, uint32_t n,
                                                     const xcb_rectangle_t *rects)
{
    static auto f = real<Fill>("xcb_render_fill_rectangles_checked");
    bump(kFills);
    return f(c, op, dst, colour, n, rects);
}

using ShmPut = xcb_void_cookie_t (*)(xcb_connection_t *, xcb_drawable_t, xcb_gcontext_t, uint16_t, uint16_t,
                                     uint16_t, uint16_t, uint16_t, uint16_t, int16_t, int16_t, uint8_t, uint8_t,
                                     uint8_t, xcb_shm_seg_t, uint32_t);

// The hold is keyed by the destination drawable `d`, so a put into a pixmap or another window
// leaves kDrawHold armed.
xcb_void_cookie_t xcb_shm_put_image(xcb_connection_t *c, xcb_drawable_t d, xcb_gcontext_t gc, uint16_t tw,
                                    uint16_t th, uint16_t sx, uint16_t sy, uint16_t sw, uint16_t sh, int16_t dx,
                                    int16_t dy, uint8_t depth, uint8_t format, uint8_t ev, xcb_shm_seg_t seg,
                                    uint32_t off)
{
    static auto f = real<ShmPut>("xcb_shm_put_image");
    bump(kPuts);
    const xcb_void_cookie_t cookie = f(c, d, gc, tw, th, sx, sy, sw, sh, dx, dy, depth, format, ev, seg, off);
    holdAfterDraw(c, d);
    return cookie;
}

xcb_void_cookie_t xcb_shm_put_image_checked(xcb_connection_t *c, xcb_drawable_t d, xcb_gcontext_t gc, uint16_t tw,
                                            uint16_t th, uint16_t sx, uint16_t sy, uint16_t sw, uint16_t sh,
                                            int16_t dx, int16_t dy, uint8_t depth, uint8_t format, uint8_t ev,
                                            xcb_shm_seg_t seg, uint32_t off)
{
    static auto f = real<ShmPut>("xcb_shm_put_image_checked");
    bump(kPuts);
    const xcb_void_cookie_t cookie = f(c, d, gc, tw, th, sx, sy, sw, sh, dx, dy, depth, format, ev, seg, off);
    holdAfterDraw(c, d);
    return cookie;
}

using Put = xcb_void_cookie_t (*)(xcb_connection_t *, uint8_t, xcb_drawable_t, xcb_gcontext_t, uint16_t, uint16_t,
                                  int16_t, int16_t, uint8_t, uint8_t, uint32_t, const uint8_t *);

// Core-protocol puts share kPuts with the MIT-SHM puts, so the count does not depend on which path
// the program uses to draw.
xcb_void_cookie_t xcb_put_image(xcb_connection_t *c, uint8_t format, xcb_drawable_t d, xcb_gcontext_t gc,
                                uint16_t w, uint16_t h, int16_t x, int16_t y, uint8_t pad, uint8_t depth,
                                uint32_t len, const uint8_t *data)
{
    static auto f = real<Put>("xcb_put_image");
    bump(kPuts);
    const xcb_void_cookie_t cookie = f(c, format, d, gc, w, h, x, y, pad, depth, len, data);
    holdAfterDraw(c, d);
    return cookie;
}

xcb_void_cookie_t xcb_put_image_checked(xcb_connection_t *c, uint8_t format, xcb_drawable_t d, xcb_gcontext_t gc,
                                        uint16_t w, uint16_t h, int16_t x, int16_t y, uint8_t pad, uint8_t depth,
                                        uint32_t len, const uint8_t *data)
{
    static auto f = real<Put>("xcb_put_image_checked");
    bump(kPuts);
    const xcb_void_cookie_t cookie = f(c, format, d, gc, w, h, x, y, pad, depth, len, data);
    holdAfterDraw(c, d);
    return cookie;
}

using ShmGet = xcb_shm_get_image_cookie_t (*)(xcb_connection_t *, xcb_drawable_t, int16_t, int16_t, uint16_t,
                                              uint16_t, uint32_t, uint8_t, xcb_shm_seg_t, uint32_t);

// MIT-SHM captures and core captures both go into kGets, so a test reading that slot counts the
// captures of either path.
xcb_shm_get_image_cookie_t xcb_shm_get_image(xcb_connection_t *c, xcb_drawable_t d, int16_t x, int16_t y,
                                             uint16_t w, uint16_t h, uint32_t planes, uint8_t format,
                                             xcb_shm_seg_t seg, uint32_t off)
{
    static auto f = real<ShmGet>("xcb_shm_get_image");
    bump(kGets);
    return f(c, d, x, y, w, h, planes, format, seg, off);
}

xcb_shm_get_image_cookie_t xcb_shm_get_image_unchecked(xcb_connection_t *c, xcb_drawable_t d, int16_t x,
                                                       int16_t y, uint16_t w, uint16_t h, uint32_t planes,
                                                       uint8_t format, xcb_shm_seg_t seg, uint32_t off)
{
    static auto f = real<ShmGet>("xcb_shm_get_image_unchecked");
    bump(kGets);
    return f(c, d, x, y, w, h, planes, format, seg, off);
}

using Get = xcb_get_image_cookie_t (*)(xcb_connection_t *, uint8_t, xcb_drawable_t, int16_t, int16_t, uint16_t,
                                       uint16_t, uint32_t);

// Only counted and forwarded; no hold is tied to reading an image.
xcb_get_image_cookie_t xcb_get_image(xcb_connection_t *c, uint8_t format, xcb_drawable_t d, int16_t x, int16_t y,
                                     uint16_t w, uint16_t h, uint32_t planes)
{
    static auto f = real<Get>("xcb_get_image");
    bump(kGets);
    return f(c, format, d, x, y, w, h, planes);
}

xcb_get_image_cookie_t xcb_get_image_unchecked(xcb_connection_t *c, uint8_t format, xcb_drawable_t d, int16_t x,
                                               int16_t y, uint16_t w, uint16_t h, uint32_t planes)
{
    static auto f = real<Get>("xcb_get_image_unchecked");
    bump(kGets);
    return f(c, format, d, x, y, w, h, planes);
}

} // extern "C"
