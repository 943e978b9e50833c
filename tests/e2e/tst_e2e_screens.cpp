// The real program on a desktop of two monitors (RandR monitors over one Xvfb screen of
// 2304 x 800: the first 1280 x 800 at the origin, the second 1024 x 768 to its right), bare and
// under a window manager that frames the panel (XVFB_WM=openbox): where the stored place opens
// the panel and the display window, and what is written back when the panel is closed.

#include "e2e/xhelpers.h"

#include <QtTest>

using xh::kPanelHeight;
using xh::kPanelWidth;
using xh::prefsFile;
using xh::rectText;

namespace {

const QRect kFirst(0, 0, 1280, 800);
const QRect kSecond(1280, 0, 1024, 768);

// Runs xrandr; returns what went wrong, or nothing.
QString xrandr(const QStringList &args, QByteArray *out = nullptr)
{
    QProcess p;
    p.start(QStringLiteral("xrandr"), args);
    if (!p.waitForFinished(10000))
        return QStringLiteral("xrandr %1 did not finish").arg(args.join(u' '));
    if (out)
        *out = p.readAllStandardOutput();
    if (p.exitStatus() != QProcess::NormalExit || p.exitCode() != 0)
        return QStringLiteral("xrandr %1: %2").arg(args.join(u' '), QString::fromLocal8Bit(p.readAllStandardError()));
    return QString();
}

} // namespace

class TestE2eScreens : public QObject
{
    Q_OBJECT

private slots:
    void initTestCase();
    void cleanup();
    void storedPlace_data();
    void storedPlace();

private:
    // Makes the monitors the server announces: the first alone, or both.
    QString setMonitors(bool second);
    // The panel's client window (the menu bar above the content) and the display window, both
    // mapped, and the frame the window manager puts round the panel (none without one).
    bool windows(xh::Program &program, QRect *panel, QRect *display, QMargins *frame, xcb_window_t *panelId,
                 QString *why);

    xh::XConnection x_;
    bool wm_ = false;
};

void TestE2eScreens::initTestCase()
{
    QVERIFY2(x_.ok(), "cannot connect to the X server");
    QCOMPARE(x_.screenSize(), QSize(2304, 800));
    wm_ = qEnvironmentVariable("XVFB_WM") == u"openbox";
    if (wm_) {
        // The window manager has started once it names its check window on the root.
        const xcb_atom_t check = x_.atom("_NET_SUPPORTING_WM_CHECK");
        QTRY_VERIFY_WITH_TIMEOUT(!x_.property(x_.root(), check, XCB_ATOM_WINDOW).isEmpty(), 10000);
    }
}

void TestE2eScreens::cleanup()
{
    const QString problem = setMonitors(true);
    QVERIFY2(problem.isEmpty(), qPrintable(problem));
}

QString TestE2eScreens::setMonitors(bool second)
{
    for (const char *name : {"First", "Second"})
        xrandr({QStringLiteral("--delmonitor"), QString::fromLatin1(name)}); // absent the first time
    // The first takes the server's one output, which then announces no monitor of its own.
    QString problem = xrandr({QStringLiteral("--setmonitor"), QStringLiteral("First"),
                              QStringLiteral("1280/338x800/211+0+0"), QStringLiteral("screen")});
    if (problem.isEmpty() && second)
        problem = xrandr({QStringLiteral("--setmonitor"), QStringLiteral("Second"),
                          QStringLiteral("1024/270x768/203+1280+0"), QStringLiteral("none")});
    QByteArray list;
    if (problem.isEmpty())
        problem = xrandr({QStringLiteral("--listmonitors")}, &list);
    if (problem.isEmpty() && !list.startsWith(second ? "Monitors: 2" : "Monitors: 1"))
        problem = QStringLiteral("the server announces other monitors: %1").arg(QString::fromLocal8Bit(list));
    return problem;
}

bool TestE2eScreens::windows(xh::Program &program, QRect *panel, QRect *display, QMargins *frame,
                             xcb_window_t *panelId, QString *why)
{
    if (!program.running()) {
        *why = QStringLiteral("the program %1").arg(program.status());
        return false;
    }
    const auto p = x_.client(program.pid(), QStringLiteral("Vizzolen"));
    const auto d = x_.client(program.pid(), QStringLiteral("Display Window"));
    if (!p || !p->viewable || !d || !d->viewable) {
        *why = QStringLiteral("panel or display window not mapped");
        return false;
    }
    *panel = p->geometry;
    *display = d->geometry;
    *panelId = p->id;
    *frame = QMargins();
    if (wm_) {
        // Left, right, top, bottom.
        const QByteArray extents = x_.property(p->id, x_.atom("_NET_FRAME_EXTENTS"), XCB_ATOM_CARDINAL);
        if (extents.size() != 16) {
            *why = QStringLiteral("the window manager has not framed the panel yet");
            return false;
        }
        quint32 e[4];
        std::memcpy(e, extents.constData(), 16);
        *frame = QMargins(int(e[0]), int(e[2]), int(e[1]), int(e[3]));
    }
    return true;
}

void TestE2eScreens::storedPlace_data()
{
    QTest::addColumn<bool>("second"); // whether the second monitor is there
    QTest::addColumn<int>("savedTop");
    QTest::addColumn<int>("savedLeft");
    QTest::addColumn<QPoint>("expected"); // the content's left and top
    QTest::addColumn<bool>("besideBorder"); // plus the frame's left border, where there is one

    // Places on a monitor are kept as they are.
    QTest::newRow("on the first monitor") << true << 300 << 200 << QPoint(200, 300) << false;
    QTest::newRow("on the second monitor") << true << 300 << 1500 << QPoint(1500, 300) << false;
    // Only the bottom edge is pulled up, onto the first monitor: 800 - 137.
    QTest::newRow("below the first monitor") << true << 5000 << 300 << QPoint(300, 663) << false;
    // Off every monitor: onto the nearest, the display window (400 x 250) whole beside the panel.
    QTest::newRow("off right, onto the second") << true << 150 << 5000 << QPoint(2304 - 661, 150) << false;
    QTest::newRow("off left, onto the first") << true << 150 << -3000 << QPoint(0, 150) << true;
    QTest::newRow("the second's place, that monitor gone") << false << 300 << 1500 << QPoint(1280 - 661, 300) << false;
    // Down until the display window, rising 113 above the panel, is on the monitor.
    QTest::newRow("above and left of both") << false << -500 << -800 << QPoint(0, 113) << true;
}

void TestE2eScreens::storedPlace()
{
    QFETCH(bool, second);
    QFETCH(int, savedTop);
    QFETCH(int, savedLeft);
    QFETCH(QPoint, expected);
    QFETCH(bool, besideBorder);

    const QString problem = setMonitors(second);
    QVERIFY2(problem.isEmpty(), qPrintable(problem));
    QList<QRect> monitors{kFirst};
    if (second)
        monitors << kSecond;

    xh::Program program;
    QVERIFY(program.start(prefsFile(savedTop, savedLeft, 5, 400)));
    QRect panel, display;
    QMargins frame;
    xcb_window_t panelId = 0;
    QString why;
    auto placed = [&] {
        if (!windows(program, &panel, &display, &frame, &panelId, &why))
            return false;
        const int menuBar = panel.height() - kPanelHeight;
        const QPoint content = panel.topLeft() + QPoint(0, menuBar);
        const QPoint want = expected + QPoint(besideBorder ? frame.left() : 0, 0);
        const QRect wantDisplay(want.x() + kPanelWidth + 10, want.y() + kPanelHeight - 250, 400, 250);
        if (menuBar <= 0 || menuBar > 100 || content != want || display != wantDisplay) {
            why = QStringLiteral("panel at %1 (frame %2 %3 %4 %5), display window at %6; expected the "
                                 "content at %7,%8 and the display window at %9")
                      .arg(rectText(panel))
                      .arg(frame.left())
                      .arg(frame.top())
                      .arg(frame.right())
                      .arg(frame.bottom())
                      .arg(rectText(display))
                      .arg(want.x())
                      .arg(want.y())
                      .arg(rectText(wantDisplay));
            return false;
        }
        return true;
    };
    QTRY_VERIFY2_WITH_TIMEOUT(placed(), qPrintable(why), 8000);

    // Both on a monitor: the panel with its title bar, the display window whole.
    const QRect titleBar(panel.left() - frame.left(), panel.top() - frame.top(),
                         frame.left() + panel.width() + frame.right(), std::max(frame.top(), 1));
    const auto onMonitor = [&](const QRect &r) {
        return std::any_of(monitors.begin(), monitors.end(), [&](const QRect &m) { return m.contains(r); });
    };
    QVERIFY2(onMonitor(titleBar), qPrintable(rectText(titleBar)));
    QVERIFY2(onMonitor(panel), qPrintable(rectText(panel)));
    QVERIFY2(onMonitor(display), qPrintable(rectText(display)));

    // Closed as the window manager's close button closes it: the place it stood at is written.
    x_.requestClose(panelId);
    QVERIFY2(program.process().waitForFinished(10000), "the program did not end when its panel was closed");
    QCOMPARE(program.process().exitCode(), 0);
    const QPoint stood = panel.topLeft() + QPoint(0, panel.height() - kPanelHeight);
    QCOMPARE(program.prefsText(), prefsFile(stood.y(), stood.x(), 5, 400));
}

QTEST_MAIN(TestE2eScreens)
#include "tst_e2e_screens.moc"
