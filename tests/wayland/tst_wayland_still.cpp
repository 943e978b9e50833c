// The real program through the real screen-cast portal of a headless GNOME
// (tests/wayland/with-gnome.sh), counted from outside: what it sends to Xwayland by the shim
// tests/e2e/requestcount.cpp, the stream buffers it takes by bench/capturecount.cpp, both
// preloaded into it. The display window lies on the monitor it watches, so every picture it
// puts makes the compositor send a new frame: on a still screen under a still pointer it must
// put nothing, and then the compositor sends nothing either. A change of the native window
// under the rectangle, or the pointer moved by one pixel, is in the very first picture put
// after it; a change elsewhere puts nothing; while "Hide" is ticked nothing is put, and the
// first picture after it is the screen as it is then.

#include "e2e/requestcount.h"
#include "e2e/viewcheck.h"
#include "e2e/xhelpers.h"
#include "wayland/gnomehelpers.h"

#include <QApplication>
#include <QElapsedTimer>
#include <QtTest>

#include <fcntl.h>
#include <signal.h>
#include <sys/mman.h>
#include <unistd.h>

using namespace requestcount;
using xh::rectText;

namespace {

// The counters of bench/capturecount.cpp: [1] pictures written, [2] buffers with pixels.
constexpr int kStreamCounters = 8;
constexpr int kStreamPixels = 2;

// A file of 64-bit counters that a shim in the program bumps.
class CounterFile
{
public:
    bool open(const QString &path, int count)
    {
        path_ = path;
        bytes_ = size_t(count) * 8;
        QFile file(path);
        if (!file.open(QIODevice::WriteOnly) || file.write(QByteArray(qsizetype(bytes_), 0)) != qint64(bytes_))
            return false;
        file.close();
        const int fd = ::open(qPrintable(path), O_RDWR);
        if (fd < 0)
            return false;
        void *p = mmap(nullptr, bytes_, PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
        ::close(fd);
        slots_ = p == MAP_FAILED ? nullptr : static_cast<std::uint64_t *>(p);
        return slots_ != nullptr;
    }
    ~CounterFile()
    {
        if (slots_)
            munmap(slots_, bytes_);
    }
    quint64 operator[](std::size_t s) const { return __atomic_load_n(&slots_[s], __ATOMIC_SEQ_CST); }
    void set(std::size_t s, quint64 v) { __atomic_store_n(&slots_[s], v, __ATOMIC_SEQ_CST); }
    QString path() const { return path_; }

private:
    QString path_;
    size_t bytes_ = 0;
    std::uint64_t *slots_ = nullptr;
};

// How far from a window mutter's shadow around it reaches, at most.
constexpr int kShadow = 40;
const QPoint kPanel(20, 620);
constexpr int kMagnification = 3;
constexpr int kWidth = 400;
const QPoint kPointer(500, 300);
const QColor kRed(255, 0, 0);
const QColor kGreen(0, 255, 0);

QString stateFile()
{
    return QDir::homePath() + QStringLiteral("/.local/state/vzln-screencast.txt");
}

} // namespace

class tst_wayland_still : public QObject
{
    Q_OBJECT

private slots:
    void initTestCase();
    void init();
    void cleanup();
    void stillScreenSendsNothing();
    void changeUnderTheRectangle();
    void pointerMovedOnePixel();
    void changeElsewhere();
    void coveredAndUncovered();
    void hiddenCostsNothing();

private:
    // Starts the program seeded with the permission, the pointer at `pointer`, and waits until
    // its view shows the rectangle.
    QString start(QPoint pointer);
    // What is wrong with the view against `source` on `screen`, or nothing.
    QString viewWrong(const QRect &source, const QImage &screen) const;
    QString waitForView(const QRect &source, const QImage &screen, int timeoutMs = 10000) const;
    // Arms the hold after the next drawing into the view.
    void armHold();
    // Until the program is held after a drawing into the view; false after 10 s.
    bool waitHeld() const;
    void release();
    // Clicks the panel's "Hide" box while the program is stopped, the pointer back at `back`
    // before it goes on.
    QString clickHide(QPoint back);
    // `screen_` with `block` in `colour`.
    QImage screenWith(const QRect &block, const QColor &colour) const;
    // Paints `block` of the native window in `colour` (the pattern for none), to be undone at
    // the end of the case.
    bool paintBlock(const QRect &block, const QColor &colour);

    xh::XConnection x_;
    gh::RemoteDesktop rd_;
    gh::NativePatternWindow native_;
    QImage screen_; // what the monitor shows, but for the program's own windows
    QTemporaryDir dir_;
    std::unique_ptr<xh::Program> program_;
    std::unique_ptr<CounterFile> requests_;
    std::unique_ptr<CounterFile> stream_;
    xcb_window_t view_ = 0;
    QRect display_;
    QList<QRect> blocks_;
};

void tst_wayland_still::initTestCase()
{
    QVERIFY2(x_.ok(), "cannot connect to Xwayland");
    QCOMPARE(x_.screenSize(), QSize(1280, 800));
    QVERIFY(dir_.isValid());
    QVERIFY2(rd_.start(), qPrintable(rd_.error()));
    QVERIFY2(native_.start(), qPrintable(native_.error()));
    QCOMPARE(native_.geometry(), QRect(0, 0, 1280, 800));
    screen_ = QImage(1280, 800, QImage::Format_RGB32);
    for (int y = 0; y < 800; ++y) {
        for (int x = 0; x < 1280; ++x)
            screen_.setPixel(x, y, gh::patternColor(x, y));
    }
    display_ = vc::expectedDisplay(1, kPanel, kWidth);
}

void tst_wayland_still::init()
{
    static int runs = 0;
    ++runs;
    requests_ = std::make_unique<CounterFile>();
    stream_ = std::make_unique<CounterFile>();
    QVERIFY(requests_->open(dir_.filePath(QStringLiteral("requests%1").arg(runs)), int(kSlots)));
    QVERIFY(stream_->open(dir_.filePath(QStringLiteral("stream%1").arg(runs)), kStreamCounters));
}

void tst_wayland_still::cleanup()
{
    if (requests_ && (*requests_)[kDrawHold] != kIdle)
        release();
    program_.reset();
    requests_.reset();
    stream_.reset();
    // A case that failed half-way leaves no block behind for the next one.
    for (const QRect &block : std::exchange(blocks_, {}))
        QVERIFY2(paintBlock(block, QColor()), qPrintable(native_.error()));
}

QString tst_wayland_still::viewWrong(const QRect &source, const QImage &screen) const
{
    return vc::compareDisplay(x_.grabWindow(view_, QRect(QPoint(0, 0), display_.size())), source, screen, false);
}

QString tst_wayland_still::waitForView(const QRect &source, const QImage &screen, int timeoutMs) const
{
    QElapsedTimer timer;
    timer.start();
    QString why;
    while (timer.elapsed() < timeoutMs) {
        if (!program_->running())
            return QStringLiteral("the program %1").arg(program_->status());
        why = viewWrong(source, screen);
        if (why.isEmpty())
            return QString();
        QTest::qWait(20);
    }
    return why;
}

QString tst_wayland_still::start(QPoint pointer)
{
    if (!rd_.movePointer(pointer))
        return rd_.error();
    const QString token = gh::newRestoreToken();
    QString error;
    if (!gh::seedScreenCastPermission(token, &error))
        return error;
    QDir().mkpath(QFileInfo(stateFile()).absolutePath());
    QFile f(stateFile());
    if (!f.open(QIODevice::WriteOnly | QIODevice::Truncate) || f.write(token.toLatin1() + "\n") <= 0)
        return QStringLiteral("cannot write the state file");
    f.close();
    program_ = std::make_unique<xh::Program>();
    const QStringList env{QStringLiteral("QT_QPA_PLATFORM"),
                          QStringLiteral("XDG_RUNTIME_DIR=") + qEnvironmentVariable("XDG_RUNTIME_DIR"),
                          QStringLiteral("LD_PRELOAD=" VIZZOLEN_REQUESTCOUNT ":" VIZZOLEN_CAPTURECOUNT),
                          QStringLiteral("VZLN_REQUEST_COUNTER=") + requests_->path(),
                          QStringLiteral("VZLN_BENCH_COUNTER=") + stream_->path()};
    if (!program_->start(vc::prefsFile(kPanel, kMagnification, kWidth), env))
        return QStringLiteral("the program did not start");
    QElapsedTimer timer;
    timer.start();
    while (timer.elapsed() < 15000) {
        const std::optional<xh::TopLevel> w = x_.client(program_->pid(), QStringLiteral("Display Window"));
        if (w && w->viewable && w->geometry == display_) {
            view_ = w->id;
            break;
        }
        QTest::qWait(20);
    }
    if (!view_)
        return QStringLiteral("no display window at %1").arg(rectText(display_));
    const QRect source = vc::expectedSource(1, kMagnification, kWidth, display_.height(), pointer);
    if (source.intersects(display_.adjusted(-kShadow, -kShadow, kShadow, kShadow)))
        return QStringLiteral("bad test: the source %1 lies in the display window's shadow").arg(rectText(source));
    const QString why = waitForView(source, screen_, 15000);
    return why.isEmpty() ? QString() : QStringLiteral("no first picture: ") + why;
}

void tst_wayland_still::armHold()
{
    requests_->set(kDrawTarget, view_);
    requests_->set(kDrawHold, kArmed);
}

bool tst_wayland_still::waitHeld() const
{
    QElapsedTimer timer;
    timer.start();
    while ((*requests_)[kDrawHold] != kHolding) {
        if (timer.elapsed() > 10000)
            return false;
        QTest::qWait(1);
    }
    return true;
}

void tst_wayland_still::release()
{
    if ((*requests_)[kDrawHold] == kArmed) {
        requests_->set(kDrawHold, kIdle);
        return;
    }
    requests_->set(kDrawHold, kReleased);
    QTRY_VERIFY_WITH_TIMEOUT((*requests_)[kDrawHold] == kIdle, 12000);
}

QImage tst_wayland_still::screenWith(const QRect &block, const QColor &colour) const
{
    QImage screen = screen_;
    for (int y = block.top(); y <= block.bottom(); ++y) {
        for (int x = block.left(); x <= block.right(); ++x)
            screen.setPixel(x, y, colour.isValid() ? colour.rgb() : gh::patternColor(x, y));
    }
    return screen;
}

bool tst_wayland_still::paintBlock(const QRect &block, const QColor &colour)
{
    if (colour.isValid() && !blocks_.contains(block))
        blocks_.append(block);
    if (!colour.isValid())
        blocks_.removeAll(block);
    return native_.paintBlock(block, colour);
}

QString tst_wayland_still::clickHide(QPoint back)
{
    const std::optional<xh::TopLevel> panel = x_.client(program_->pid(), QStringLiteral("Vizzolen"));
    if (!panel)
        return QStringLiteral("no control panel");
    // The middle of the box, 52 x 20 at 179,6 of the panel's 137 rows of controls, which lie
    // below its menu bar.
    const QPoint box(panel->geometry.left() + 179 + 26, panel->geometry.bottom() + 1 - 137 + 6 + 10);
    ::kill(pid_t(program_->pid()), SIGSTOP);
    QString why;
    if (!rd_.movePointer(box) || !rd_.click() || !rd_.movePointer(back))
        why = rd_.error();
    // Time for the compositor to send the streams the pointer's last place, which the program
    // then takes with the click in one go.
    QTest::qWait(300);
    ::kill(pid_t(program_->pid()), SIGCONT);
    return why;
}

// Nothing moves: once the view shows, no picture is put for two seconds, and the compositor,
// which no longer has a reason to, sends at most two frames with pixels.
void tst_wayland_still::stillScreenSendsNothing()
{
    const QString why = start(kPointer);
    QVERIFY2(why.isEmpty(), qPrintable(why));
    const quint64 puts = (*requests_)[kPuts], composites = (*requests_)[kComposites];
    const quint64 frames = (*stream_)[kStreamPixels];
    QTest::qWait(2000); // the span the rule is about, not a wait for something
    const quint64 put = (*requests_)[kPuts] - puts, composited = (*requests_)[kComposites] - composites;
    const quint64 framed = (*stream_)[kStreamPixels] - frames;
    qInfo("in 2 s: %llu puts, %llu composites, %llu frames with pixels", put, composited, framed);
    QCOMPARE(put, 0ull);
    QCOMPARE(composited, 0ull);
    QVERIFY2(framed <= 2, qPrintable(QStringLiteral("%1 frames with pixels in 2 s of stillness").arg(framed)));
    QVERIFY2(program_->running(), qPrintable(program_->status()));
}

// A block of the native window under the rectangle changes, again, and back: the first picture
// put after each change shows it.
void tst_wayland_still::changeUnderTheRectangle()
{
    QString why = start(kPointer);
    QVERIFY2(why.isEmpty(), qPrintable(why));
    const QRect source = vc::expectedSource(1, kMagnification, kWidth, display_.height(), kPointer);
    const QRect block(source.center() - QPoint(3, 3), QSize(7, 7));
    for (const QColor &colour : {kRed, kGreen, QColor()}) {
        armHold();
        QElapsedTimer timer;
        timer.start();
        QVERIFY2(paintBlock(block, colour), qPrintable(native_.error()));
        const qint64 shown = timer.elapsed();
        QVERIFY2(waitHeld(), "nothing was put for the change");
        qInfo("%s: shown by the compositor after %lld ms, put after %lld ms", qPrintable(colour.name()), shown,
              qint64(timer.elapsed()));
        why = viewWrong(source, screenWith(block, colour));
        release();
        QVERIFY2(why.isEmpty(), qPrintable(colour.name() + QStringLiteral(": ") + why));
    }
}

// The pointer moved by one pixel, each way: the first picture put after it is the new rectangle.
void tst_wayland_still::pointerMovedOnePixel()
{
    QPoint pointer = kPointer;
    QString why = start(pointer);
    QVERIFY2(why.isEmpty(), qPrintable(why));
    for (const QPoint step : {QPoint(1, 0), QPoint(0, 1), QPoint(-1, 0), QPoint(0, -1)}) {
        pointer += step;
        armHold();
        QVERIFY2(rd_.movePointer(pointer), qPrintable(rd_.error()));
        QVERIFY2(waitHeld(), "nothing was put for the pointer's move");
        why = viewWrong(vc::expectedSource(1, kMagnification, kWidth, display_.height(), pointer), screen_);
        release();
        QVERIFY2(why.isEmpty(), qPrintable(QStringLiteral("pointer at %1,%2: %3").arg(pointer.x()).arg(pointer.y()).arg(why)));
    }
}

// The native window changes far from the rectangle, the panel and the view: frames come, and
// nothing is put for them.
void tst_wayland_still::changeElsewhere()
{
    const QString why = start(kPointer);
    QVERIFY2(why.isEmpty(), qPrintable(why));
    const QRect block(1100, 60, 40, 40);
    QVERIFY(!block.intersects(vc::expectedSource(1, kMagnification, kWidth, display_.height(), kPointer)));
    const quint64 puts = (*requests_)[kPuts];
    const quint64 frames = (*stream_)[kStreamPixels];
    for (const QColor &colour : {kRed, kGreen, kRed, QColor()}) {
        QVERIFY2(paintBlock(block, colour), qPrintable(native_.error()));
        QTest::qWait(200); // four ticks to cut the frame and compare it
    }
    const quint64 framed = (*stream_)[kStreamPixels] - frames;
    qInfo("%llu frames with pixels, %llu puts", framed, (*requests_)[kPuts] - puts);
    QVERIFY2(framed >= 1, "bad test: the program was sent no frame for the changes");
    QCOMPARE((*requests_)[kPuts] - puts, 0ull);
}

// Another X11 window passes over the view and goes: the view is whole again.
void tst_wayland_still::coveredAndUncovered()
{
    QString why = start(kPointer);
    QVERIFY2(why.isEmpty(), qPrintable(why));
    const QRect source = vc::expectedSource(1, kMagnification, kWidth, display_.height(), kPointer);
    for (int round = 0; round < 2; ++round) {
        QWidget cover(nullptr, Qt::Window | Qt::FramelessWindowHint | Qt::WindowDoesNotAcceptFocus);
        cover.setGeometry(display_.adjusted(20, 20, -20, -20));
        cover.setPalette(QPalette(Qt::red));
        cover.setAutoFillBackground(true);
        cover.show();
        QVERIFY(QTest::qWaitForWindowExposed(&cover));
        QTRY_VERIFY_WITH_TIMEOUT(rd_.screenshot().pixel(display_.center()) == qRgb(255, 0, 0), 10000);
        cover.hide();
        why = waitForView(source, screen_, 2000);
        QVERIFY2(why.isEmpty(), qPrintable(QStringLiteral("round %1: %2").arg(round).arg(why)));
    }
}

// "Hide" ticked: for two seconds nothing is put or composited; the native window changes under
// the rectangle meanwhile; cleared, the first picture put is the screen as it is now.
void tst_wayland_still::hiddenCostsNothing()
{
    QString why = start(kPointer);
    QVERIFY2(why.isEmpty(), qPrintable(why));
    const QRect source = vc::expectedSource(1, kMagnification, kWidth, display_.height(), kPointer);

    why = clickHide(kPointer);
    QVERIFY2(why.isEmpty(), qPrintable(why));
    QTRY_VERIFY2_WITH_TIMEOUT(!x_.client(program_->pid(), QStringLiteral("Display Window")).value_or(xh::TopLevel()).viewable,
                              "the view was not hidden", 10000);
    QTest::qWait(200); // the panel draws its ticked box
    // The native window changes under the rectangle at once: reason enough to draw, were it
    // shown.
    const quint64 puts = (*requests_)[kPuts], composites = (*requests_)[kComposites];
    const QRect block(source.center() - QPoint(3, 3), QSize(7, 7));
    QVERIFY2(paintBlock(block, kRed), qPrintable(native_.error()));
    QTest::qWait(2000);
    qInfo("hidden, 2 s: %llu puts, %llu composites", (*requests_)[kPuts] - puts,
          (*requests_)[kComposites] - composites);
    QCOMPARE((*requests_)[kPuts] - puts, 0ull);
    QCOMPARE((*requests_)[kComposites] - composites, 0ull);

    armHold();
    why = clickHide(kPointer);
    QVERIFY2(why.isEmpty(), qPrintable(why));
    QVERIFY2(waitHeld(), "the view was not drawn when shown again");
    why = viewWrong(source, screenWith(block, kRed));
    release();
    QVERIFY2(why.isEmpty(), qPrintable(QStringLiteral("first picture after the hide: ") + why));
    QVERIFY2(paintBlock(block, QColor()), qPrintable(native_.error()));
}

int main(int argc, char **argv)
{
    // The test's own X11 window goes to Xwayland, whatever plug-ins are installed.
    qputenv("QT_QPA_PLATFORM", "xcb");
    QApplication app(argc, argv);
    tst_wayland_still test;
    return QTest::qExec(&test, argc, argv);
}

#include "tst_wayland_still.moc"
