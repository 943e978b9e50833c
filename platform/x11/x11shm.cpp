/*
 * Opens a second X connection to the server Qt uses and runs the MIT-SHM segments and DAMAGE
 * watching that share it. Connection::get() keeps at most one live connection through a weak
 * pointer and stops trying after one failed open. Each Segment registers itself with its
 * connection, so dispatch() can clear a segment's busy state when a completion for it arrives, or
 * mark its put refused when an error carries that put's sequence. Every other event goes to the
 * listeners, which is how damage notices reach the capture. A put needs putSent() after it goes
 * out and waitUntilIdle() before its memory is written again.
 */
#include "platform/x11/x11shm.h"
#include "platform/capture.h"

#include <QGuiApplication>
#include <algorithm>
#include <cstdlib>

#include <xcb/damage.h>
#include <xcb/xcb_renderutil.h>

#include <sys/ipc.h>
#include <sys/mman.h>
#include <sys/shm.h>
#include <unistd.h>

namespace x11shm {

namespace {

// Whether the connection named by DISPLAY reaches the server Qt talks to (Qt may have been
// given another display on its command line): a pixmap made through Qt's connection, on the
// root window of our screen, must be found through ours.
bool sameServer(xcb_connection_t *qt, xcb_connection_t *c, xcb_window_t root, std::uint8_t depth)
{
    // The pixmap is made and checked on Qt's connection, so it exists on Qt's server before ours
    // asks about it.
    const xcb_pixmap_t probe = xcb_generate_id(qt);
    xcb_generic_error_t *error = xcb_request_check(qt, xcb_create_pixmap_checked(qt, depth, probe, root, 7, 3));
    if (error) {
        free(error);
        return false;
    }
    xcb_get_geometry_reply_t *g = xcb_get_geometry_reply(c, xcb_get_geometry(c, probe), nullptr);
    // Only the same server knows this id as a pixmap of exactly that size, depth and root; on
    // another server the lookup fails or reports something else.
    const bool same = g && g->root == root && g->width == 7 && g->height == 3 && g->depth == depth;
    free(g);
    xcb_free_pixmap(qt, probe);
    xcb_flush(qt);
    return same;
}

const xcb_screen_t *screenNumbered(const xcb_setup_t *setup, int number)
{
    // Counts `number` down over the screens in setup order, so screen 1 is the second entry; a
    // number past the end gives nullptr.
    for (auto it = xcb_setup_roots_iterator(setup); it.rem; xcb_screen_next(&it), --number) {
        if (number == 0)
            return it.data;
    }
    return nullptr;
}

// MIT-SHM from version 1.2 takes a segment as a file descriptor. That is the safe way: a System
// V segment is named by a number that a server in another IPC namespace (a container, a
// sandbox) would look up among its own.
bool passesDescriptors(xcb_connection_t *c)
{
    xcb_shm_query_version_reply_t *v = xcb_shm_query_version_reply(c, xcb_shm_query_version(c), nullptr);
    // 1.2 and any later 1.x or 2.x pass; a missing reply counts as no.
    const bool yes = v && (v->major_version > 1 || (v->major_version == 1 && v->minor_version >= 2));
    free(v);
    return yes;
}

} // namespace

std::uint32_t watchScreen(xcb_connection_t *c, xcb_window_t root, std::uint8_t &notify)
{
    // Without DAMAGE on the server there is nothing to watch, and the caller gets 0.
    const xcb_query_extension_reply_t *ext = xcb_get_extension_data(c, &xcb_damage_id);
    if (!ext || !ext->present)
        return 0;
    // The server takes no other DAMAGE request from a client that has not told its version.
    xcb_damage_query_version_reply_t *v =
        xcb_damage_query_version_reply(c, xcb_damage_query_version(c, 1, 1), nullptr);
    // The server may answer with a version lower than the one asked for; anything below 1.1 is
    // turned down.
    const bool yes = v && (v->major_version > 1 || (v->major_version == 1 && v->minor_version >= 1));
    free(v);
    if (!yes)
        return 0;
    const xcb_damage_damage_t damage = xcb_generate_id(c);
    // Checked, so a refusal is known now rather than turning up later among the errors that
    // dispatch() counts.
    xcb_generic_error_t *error = xcb_request_check(
        c, xcb_damage_create_checked(c, damage, root, XCB_DAMAGE_REPORT_LEVEL_DELTA_RECTANGLES));
    if (error) {
        free(error);
        return 0;
    }
    // An extension's event codes start at its first_event, so the notice code is that base plus
    // the DAMAGE event's offset.
    notify = std::uint8_t(ext->first_event + XCB_DAMAGE_NOTIFY);
    return damage;
}

bool damageMeets(const xcb_generic_event_t &event, std::uint32_t damage, std::uint8_t notify,
                 const CapturePlan &plan)
{
    // The top bit of response_type marks events sent through SendEvent; masking it off lets those
    // match as well.
    if (!damage || (event.response_type & 0x7f) != notify)
        return false;
    const auto &notice = reinterpret_cast<const xcb_damage_notify_event_t &>(event);
    if (notice.damage != damage)
        return false;
    // The area is in root-window pixels, as each piece's source is, so the two compare directly;
    // one overlapping piece is enough.
    const QRect area(notice.area.x, notice.area.y, notice.area.width, notice.area.height);
    return std::any_of(plan.pieces.begin(), plan.pieces.end(),
                       [&](const CapturePiece &piece) { return piece.source.intersects(area); });
}

void roundTripOnQt()
{
    if (auto *x11 = qApp ? qApp->nativeInterface<QNativeInterface::QX11Application>() : nullptr) {
        xcb_connection_t *qt = x11->connection();
        // Waiting for this reply means every request Qt sent before it has been handled by the
        // server.
        free(xcb_get_input_focus_reply(qt, xcb_get_input_focus(qt), nullptr));
    }
}

std::shared_ptr<Connection> Connection::get()
{
    // Shared while anyone holds it and closed when the last holder lets go; a later get() then
    // opens a new one.
    static std::weak_ptr<Connection> shared;
    static bool refused = false;
    if (std::shared_ptr<Connection> open = shared.lock())
        return open;
    // Once an open has failed, get() never tries again in this process.
    if (refused)
        return nullptr;

    auto *x11 = qApp ? qApp->nativeInterface<QNativeInterface::QX11Application>() : nullptr;
    xcb_connection_t *qt = x11 ? x11->connection() : nullptr;
    if (!qt)
        return nullptr; // not (yet) on xcb: ask again later
    // Set before the attempt so that every failure path below keeps it; only success clears it
    // again.
    refused = true;
    int screenNumber = 0;
    // DISPLAY chooses the server and the default screen; on error XCB still returns a connection
    // object, which the failure branch disconnects.
    xcb_connection_t *c = xcb_connect(nullptr, &screenNumber);
    const xcb_screen_t *screen = xcb_connection_has_error(c) ? nullptr : screenNumbered(xcb_get_setup(c), screenNumber);
    if (!screen || !sameServer(qt, c, screen->root, screen->root_depth)) {
        xcb_disconnect(c);
        return nullptr;
    }
    const xcb_query_extension_reply_t *ext = xcb_get_extension_data(c, &xcb_shm_id);
    const bool shm = ext && ext->present;
    // The completion code doubles as the MIT-SHM flag: 0 means none, which is what shm() reads.
    std::shared_ptr<Connection> open(new Connection(
        c, screen, shm ? std::uint8_t(ext->first_event + XCB_SHM_COMPLETION) : 0, shm && passesDescriptors(c)));
    refused = false;
    shared = open;
    return open;
}

Connection::Connection(xcb_connection_t *c, const xcb_screen_t *screen, std::uint8_t completion, bool fdPassing)
    : c_(c), screen_(screen), root_(screen->root), completion_(completion), fdPassing_(fdPassing)
{
}

Connection::~Connection()
{
    // The picture formats the server's view looked up are kept per connection until told.
    xcb_render_util_disconnect(c_);
    xcb_disconnect(c_);
}

const xcb_visualtype_t *Connection::visual(xcb_visualid_t id, std::uint8_t *depth) const
{
    for (auto d = xcb_screen_allowed_depths_iterator(screen_); d.rem; xcb_depth_next(&d)) {
        for (auto v = xcb_depth_visuals_iterator(d.data); v.rem; xcb_visualtype_next(&v)) {
            if (v.data->visual_id == id) {
                if (depth)
                    *depth = d.data->depth;
                return v.data;
            }
        }
    }
    return nullptr;
}

bool Connection::rgb32(std::uint8_t depth, xcb_visualid_t visual) const
{
    const xcb_setup_t *setup = xcb_get_setup(c_);
    // The server has to lay out depth-24 images with the least significant byte first.
    if (depth != 24 || setup->image_byte_order != XCB_IMAGE_ORDER_LSB_FIRST)
        return false;
    bool words = false;
    // Depth 24 must also be stored at 32 bits per pixel; otherwise rows would be packed three
    // bytes per pixel.
    for (auto it = xcb_setup_pixmap_formats_iterator(setup); it.rem; xcb_format_next(&it))
        words |= it.data->depth == 24 && it.data->bits_per_pixel == 32;
    if (!words)
        return false;
    std::uint8_t visualDepth = 0;
    const xcb_visualtype_t *v = this->visual(visual, &visualDepth);
    // The masks must put red, green and blue in bits 16–23, 8–15 and 0–7, as Format_RGB32 does.
    return v && visualDepth == depth && v->red_mask == 0xff0000 && v->green_mask == 0xff00 && v->blue_mask == 0xff;
}

bool Connection::dispatch(bool wait)
{
    // Without `wait`, only events XCB has already read are taken and the socket is not read; with
    // it, the call blocks for one event and then drains the queue.
    xcb_generic_event_t *event = wait ? xcb_wait_for_event(c_) : xcb_poll_for_queued_event(c_);
    for (; event; event = xcb_poll_for_queued_event(c_)) {
        const std::uint8_t type = event->response_type & 0x7f;
        bool put = false;
        for (Segment *s : segments_) {
            if (!s->busy_)
                continue;
            // A completion names its segment; an error whose sequence matches a segment's last put
            // marks that put refused.
            if (type == completion_ && completion_ != 0
                && reinterpret_cast<xcb_shm_completion_event_t *>(event)->shmseg == s->id_) {
                s->busy_ = false;
            } else if (type == 0 && event->full_sequence == s->putSequence_) {
                s->busy_ = false;
                s->putFailed_ = true;
                put = true;
            }
        }
        // Errors that belong to no put are counted for errors(), completions are consumed, and all
        // other events go to each listener in the order they were added.
        if (type == 0 && !put) {
            ++errors_;
        } else if (type != 0 && type != completion_) {
            for (const auto &l : listeners_)
                l.second(*event);
        }
        free(event);
    }
    return !xcb_connection_has_error(c_);
}

void Connection::listen(const void *owner, Listener listener)
{
    listeners_.emplace_back(owner, std::move(listener));
}

void Connection::unlisten(const void *owner)
{
    listeners_.erase(std::remove_if(listeners_.begin(), listeners_.end(),
                                    [owner](const auto &l) { return l.first == owner; }),
                     listeners_.end());
}

std::shared_ptr<Segment> Segment::create(std::shared_ptr<Connection> connection, std::size_t bytes)
{
    // No segment is made with zero bytes or on a connection without MIT-SHM.
    if (!connection || !connection->shm() || bytes == 0)
        return nullptr;
    xcb_connection_t *c = connection->c();
    const xcb_shm_seg_t id = xcb_generate_id(c);

    if (connection->fdPassing_) {
        // The memory is an anonymous file mapped shared, so the server maps the same pages from
        // the descriptor it is sent.
        const int fd = memfd_create("vizzolen-shm", MFD_CLOEXEC);
        void *addr = MAP_FAILED;
        if (fd >= 0 && ftruncate(fd, off_t(bytes)) == 0)
            addr = mmap(nullptr, bytes, PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
        // A failure in memfd_create, ftruncate or mmap leaves addr at MAP_FAILED; the descriptor,
        // never sent, is closed here.
        if (addr == MAP_FAILED) {
            if (fd >= 0)
                close(fd);
            return nullptr;
        }
        // XCB closes the descriptor once it is sent; the mapping stays ours.
        xcb_generic_error_t *error = xcb_request_check(c, xcb_shm_attach_fd_checked(c, id, fd, 0));
        if (error) {
            free(error);
            munmap(addr, bytes);
            return nullptr;
        }
        return std::shared_ptr<Segment>(new Segment(std::move(connection), static_cast<uchar *>(addr), bytes, id, true));
    }

    const int shmid = shmget(IPC_PRIVATE, bytes, IPC_CREAT | 0600);
    if (shmid < 0)
        return nullptr;
    void *addr = shmat(shmid, nullptr, 0);
    // shmat reports failure as (void*)-1, not nullptr; the unattached segment is then removed.
    if (addr == reinterpret_cast<void *>(-1)) {
        shmctl(shmid, IPC_RMID, nullptr);
        return nullptr;
    }
    xcb_generic_error_t *error = xcb_request_check(c, xcb_shm_attach_checked(c, id, shmid, 0));
    // Marked for removal at once: the kernel frees it when both sides have detached, even if
    // this process dies.
    shmctl(shmid, IPC_RMID, nullptr);
    if (error) {
        free(error);
        shmdt(addr);
        return nullptr;
    }
    return std::shared_ptr<Segment>(new Segment(std::move(connection), static_cast<uchar *>(addr), bytes, id, false));
}

Segment::Segment(std::shared_ptr<Connection> connection, uchar *data, std::size_t size, xcb_shm_seg_t id, bool mapped)
    : connection_(std::move(connection)), data_(data), size_(size), id_(id), mapped_(mapped)
{
    // Registered so that dispatch() can find it by id; the destructor removes it, so the list
    // holds only live segments.
    connection_->segments_.push_back(this);
}

Segment::~Segment()
{
    std::vector<Segment *> &open = connection_->segments_;
    open.erase(std::remove(open.begin(), open.end(), this), open.end());
    // Requests run in order, so a put still queued from this segment is done before the detach.
    xcb_shm_detach(connection_->c(), id_);
    xcb_flush(connection_->c());
    // Memory is released the way it was obtained: munmap for a descriptor mapping, shmdt for
    // System V.
    if (mapped_)
        munmap(data_, size_);
    else
        shmdt(data_);
}

QImage Segment::picture(QSize size)
{
    // An empty picture, or one larger than the segment, is never made: 100×50 needs 20000 bytes,
    // so a 16384-byte segment gives a null image.
    if (size.isEmpty() || std::size_t(size.width()) * std::size_t(size.height()) * 4 > size_)
        return QImage();
    // A heap shared_ptr is passed as the cleanup argument; when the last copy of the image goes,
    // the cleanup drops the count and the reference, which may destroy the segment.
    auto *keep = new std::shared_ptr<Segment>(shared_from_this());
    ++pictures_;
    return QImage(
        data_, size.width(), size.height(), size.width() * 4, QImage::Format_RGB32,
        [](void *info) {
            auto *kept = static_cast<std::shared_ptr<Segment> *>(info);
            --(*kept)->pictures_;
            delete kept;
        },
        keep);
}

void Segment::putSent(unsigned int sequence)
{
    // A new put clears the earlier refusal; dispatch() clears busy_ again when a completion or an
    // error with this sequence arrives.
    busy_ = true;
    putFailed_ = false;
    putSequence_ = sequence;
}

bool Segment::waitUntilIdle()
{
    // Other segments' events and listeners' notices are handled on the way while waiting.
    while (busy_) {
        if (!connection_->dispatch(true))
            return false;
    }
    return true;
}

} // namespace x11shm
