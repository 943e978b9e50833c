// The headless KDE Plasma session that the KDE tests run under (tests/wayland/with-kde.sh: KWin
// 5.27 on its virtual back end with Xwayland, and the KDE portal), and the helpers they drive it
// with: a broken harness must show as such here rather than as a fault of the program. Also
// what the program's placing of KDE's streams rests on, seen on the real KWin: the streams come
// without a position, in the order of the outputs the permission names, each the size of its
// output in device pixels, and each stream's cursor counts that stream's pixels.

#include "e2e/xhelpers.h"
#include "platform/portal/screenStreams.h"
#include "wayland/fakeinput.h"
#include "wayland/kdehelpers.h"
#include "wayland/x11window.h"

#include <QElapsedTimer>
#include <QProcess>
#include <QRegularExpression>
#include <QtTest>

#include <unistd.h>

class tst_kde_harness : public QObject
{
    Q_OBJECT

private slots:
    void initTestCase();
    void sessionIsUp();
    void fakeInputMovesTheX11Pointer();
    void seededStreams_data();
    void seededStreams();
    void teardownLeavesNothing();

private:
    // Moves the pointer just beside `p`, then to `p`, and lets a moment pass: a motion to where
    // the pointer already is sends nothing.
    bool jiggle(QPoint p)
    {
        const bool ok = input_.moveTo(p + QPoint(1, 0)) && input_.moveTo(p);
        QTest::qWait(50);
        return ok;
    }

    xh::XConnection x_;
    FakeInput input_;
};

void tst_kde_harness::initTestCase()
{
    QVERIFY2(x_.ok(), "cannot connect to Xwayland");
    QVERIFY2(input_.start(), qPrintable(input_.error()));
}

// Xwayland counts logical pixels: its screen is the outputs side by side at their logical size
// whatever their scale. The portal is KDE's, version 4, with monitors and cursor metadata.
void tst_kde_harness::sessionIsUp()
{
    const QList<QRect> outputs = kh::outputsLogical();
    QRect all;
    for (const QRect &r : outputs)
        all |= r;
    QCOMPARE(x_.screenSize(), all.size());
    QVERIFY(qEnvironmentVariableIsEmpty("XAUTHORITY"));
    for (const char *name : {"kwin", "xwayland", "pipewire", "wireplumber", "permission-store", "portal-kde", "portal"})
        QVERIFY2(gh::processRunning(kh::sessionPid(QString::fromLatin1(name))), name);

    gh::OwnConnection conn("properties");
    const QDBusMessage r = conn.call(QStringLiteral("org.freedesktop.portal.Desktop"),
                                     QStringLiteral("/org/freedesktop/portal/desktop"),
                                     QStringLiteral("org.freedesktop.DBus.Properties"), QStringLiteral("GetAll"),
                                     {QStringLiteral("org.freedesktop.portal.ScreenCast")});
    QVERIFY2(r.type() == QDBusMessage::ReplyMessage, qPrintable(gh::describe(r)));
    const QVariantMap props = qdbus_cast<QVariantMap>(r.arguments().value(0));
    QCOMPARE(props.value(QStringLiteral("version")).toUInt(), 4u);
    QCOMPARE(props.value(QStringLiteral("AvailableSourceTypes")).toUInt(), 3u);
    QCOMPARE(props.value(QStringLiteral("AvailableCursorModes")).toUInt(), 7u);
}

// A plain X11 window of the test's own where it asks to be (KWin honours the position hint).
class X11Window : public PlacedX11Window
{
public:
    X11Window(const xh::XConnection &x, const QRect &r)
        : PlacedX11Window(x, r, XCB_EVENT_MASK_EXPOSURE)
    {
    }

    // Whether KWin has taken it in: put it into a frame of its own and given it WM_STATE.
    bool managed() const
    {
        auto t = xh::reply(xcb_query_tree_reply(x_.get(), xcb_query_tree(x_.get(), id_), nullptr));
        return t && t->parent != x_.root() && !x_.property(id_, x_.atom("WM_STATE"), x_.atom("WM_STATE")).isEmpty();
    }
};

// Fake input puts the pointer where it says, in logical pixels, on every output: X11 sees it
// there over an X11 window (over anything else Xwayland keeps the last position it had).
void tst_kde_harness::fakeInputMovesTheX11Pointer()
{
    for (const QRect &o : kh::outputsLogical()) {
        const QRect where(o.topLeft() + QPoint(60, 50), QSize(500, 400));
        X11Window w(x_, where);
        // Before KWin has taken the window in, it stands where it asked; while KWin puts it into
        // its frame it is at 0,0 for a moment. Once managed, it is where it asked again.
        QTRY_VERIFY_WITH_TIMEOUT(w.managed(), 30000);
        QTRY_COMPARE_WITH_TIMEOUT(w.rootPosition(), where.topLeft(), 30000);
        for (const QPoint p : {where.topLeft() + QPoint(10, 10), where.center(), where.bottomRight() - QPoint(3, 5)}) {
            // Until KWin shows the window, the pointer is over something else: moved again.
            QVERIFY2(gh::waitFor([&] { return jiggle(p) && x_.pointer() == p; }, 30000),
                     qPrintable(QStringLiteral("X11 has the pointer at %1,%2, not %3,%4")
                                    .arg(x_.pointer().x()).arg(x_.pointer().y()).arg(p.x()).arg(p.y())));
        }
    }
}

void tst_kde_harness::seededStreams_data()
{
    QTest::addColumn<QStringList>("outputs");
    QTest::addColumn<QList<QRect>>("shown"); // what each stream shows, in logical pixels

    const QList<QRect> outputs = kh::outputsLogical();
    for (const QRect &o : outputs)
        QTest::newRow(qPrintable(QStringLiteral("output %1").arg(kh::outputId(o)))) << QStringList{kh::outputId(o)}
                                                                                   << QList<QRect>{o};
    if (outputs.size() == 2) {
        const QRect a = outputs.at(0), b = outputs.at(1);
        QTest::newRow("both, left first") << QStringList{kh::outputId(a), kh::outputId(b)} << QList<QRect>{a, b};
        QTest::newRow("both, right first") << QStringList{kh::outputId(b), kh::outputId(a)} << QList<QRect>{b, a};
        QTest::newRow("Full Workspace") << QStringList{QStringLiteral("Workspace")} << QList<QRect>{a | b};
    }
}

// What the program's placing of streams rests on: a seeded permission shares at once, with no
// dialog; the streams come in the order of the permission's list, without a position, each as
// large as its output's device pixels ("Full Workspace": the desktop's logical size); a stream's
// cursor counts its own pixels, and only the stream under the pointer sends one.
void tst_kde_harness::seededStreams()
{
    QFETCH(QStringList, outputs);
    QFETCH(QList<QRect>, shown);
    const QString token = gh::newRestoreToken();
    QString error;
    QVERIFY2(kh::seedScreenCastPermission(token, outputs, &error), qPrintable(error));
    gh::PortalCast cast;
    // A dialog would wait for a person: without one Start answers, with one it would not.
    const int code = cast.start(token, 30000);
    QVERIFY2(code == 0, qPrintable(QStringLiteral("Start: %1 %2").arg(code).arg(cast.error())));
    const QList<gh::PortalStream> streams = cast.streams();
    QCOMPARE(streams.size(), shown.size());
    const bool workspace = outputs == QStringList{QStringLiteral("Workspace")};
    const int scale = workspace ? 1 : kh::outputScale();
    for (qsizetype i = 0; i < streams.size(); ++i) {
        QCOMPARE(streams.at(i).sourceType, 1u);
        QVERIFY(!streams.at(i).hasPosition);
        QCOMPARE(streams.at(i).size, shown.at(i).size() * scale);
    }

    // One consumer per stream, each on a remote of its own.
    std::vector<std::unique_ptr<ScreenStreams>> consumers;
    for (const gh::PortalStream &s : streams) {
        const int fd = cast.openPipeWireRemote();
        QVERIFY2(fd >= 0, qPrintable(cast.error()));
        consumers.push_back(ScreenStreams::open(fd, {{s.node, QRect(QPoint(0, 0), s.size)}}, [](ScreenStreams::Failure) {}));
        QVERIFY(consumers.back());
    }
    const auto cursor = [&](std::size_t i) {
        QPoint p(-1, -1);
        consumers[i]->pointer(p);
        return p;
    };
    for (std::size_t i = 0; i < consumers.size(); ++i) {
        const QRect o = shown.at(qsizetype(i));
        for (const QPoint p : {o.topLeft() + QPoint(100, 80), o.center(), o.bottomRight() - QPoint(3, 5)}) {
            const QPoint expected = (p - o.topLeft()) * scale;
            std::vector<QPoint> others;
            for (std::size_t j = 0; j < consumers.size(); ++j)
                others.push_back(cursor(j));
            // A motion before the stream runs is not sent: moved again until it is.
            QVERIFY2(gh::waitFor([&] { return jiggle(p) && cursor(i) == expected; }, 30000),
                     qPrintable(QStringLiteral("stream %1 has the cursor at %2,%3, not %4,%5").arg(i)
                                    .arg(cursor(i).x()).arg(cursor(i).y()).arg(expected.x()).arg(expected.y())));
            for (std::size_t j = 0; j < consumers.size(); ++j) {
                if (j != i)
                    QCOMPARE(cursor(j), others[j]);
            }
        }
    }
}

// A session of its own, inside this one: every process it started is gone when it ends, also
// when its command fails; the command's status is the script's.
void tst_kde_harness::teardownLeavesNothing()
{
    for (const int status : {0, 3}) {
        QProcess p;
        p.setProcessChannelMode(QProcess::MergedChannels);
        p.start(QStringLiteral(VIZZOLEN_TESTS_DIR "/wayland/with-kde.sh"),
                {QStringLiteral("sh"), QStringLiteral("-c"),
                 QStringLiteral("echo \"session $VIZZOLEN_KDE_SESSION\"; ls \"$VIZZOLEN_KDE_PIDS\"; exit %1").arg(status)});
        QVERIFY(p.waitForFinished(120000));
        const QString out = QString::fromLocal8Bit(p.readAll());
        QCOMPARE(p.exitCode(), status);
        const QRegularExpressionMatch m = QRegularExpression(QStringLiteral("^session (\\S+)$"),
                                                             QRegularExpression::MultilineOption).match(out);
        QVERIFY2(m.hasMatch(), qPrintable(out));
        for (const char *name : {"kwin.pid", "xwayland.pid", "pipewire.pid", "portal-kde.pid", "portal.pid"})
            QVERIFY2(out.contains(QLatin1String(name)), qPrintable(out));
        QVERIFY2(!out.contains(QLatin1String("left running")), qPrintable(out));
        const QByteArray marker = "VIZZOLEN_KDE_SESSION=" + m.captured(1).toLocal8Bit();
        QStringList found;
        const QDir proc(QStringLiteral("/proc"));
        for (const QString &pid : proc.entryList(QDir::Dirs | QDir::NoDotAndDotDot)) {
            QFile env(QStringLiteral("/proc/%1/environ").arg(pid));
            if (env.open(QIODevice::ReadOnly) && env.readAll().split('\0').contains(marker)
                && gh::processRunning(pid.toLongLong()))
                found << pid;
        }
        QVERIFY2(found.isEmpty(), qPrintable(found.join(u' ')));
        QVERIFY(!QFileInfo::exists(m.captured(1)));
    }
}

int main(int argc, char **argv)
{
    QCoreApplication app(argc, argv);
    tst_kde_harness test;
    return QTest::qExec(&test, argc, argv);
}

#include "tst_kde_harness.moc"
