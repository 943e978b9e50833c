// The program's portal session against the stand-in portal on a private session bus
// (tests/wayland/standins/with-pipewire.sh): which of Start's streams it takes by their
// positions, and that it leaves no match rule on the bus for a request it no longer waits on,
// also where the portal answers on a request path of its own making.

#include "platform/portal/portalSession.h"

#include <QDBusArgument>
#include <QDBusConnection>
#include <QDBusMessage>
#include <QDBusMetaType>
#include <QProcess>
#include <QtTest>

#include <unistd.h>

namespace {

using Rules = QMap<QString, QStringList>;

class Portal
{
public:
    ~Portal()
    {
        process_.terminate();
        process_.waitForFinished(3000);
    }

    // True once the stand-in owns the portal's name.
    bool start(const QStringList &options)
    {
        process_.setProcessChannelMode(QProcess::ForwardedErrorChannel);
        process_.start(QStringLiteral(VIZZOLEN_FAKEPORTAL), options);
        QElapsedTimer t;
        t.start();
        while (t.elapsed() < 10000 && process_.state() != QProcess::NotRunning) {
            process_.waitForReadyRead(50);
            out_ += process_.readAllStandardOutput();
            if (out_.contains("ready\n"))
                return true;
        }
        return false;
    }

private:
    QProcess process_;
    QByteArray out_;
};

// The match rules this process's bus connection holds on the bus (the bus's own count, from its
// statistics interface) for the portal's requests; -1 when the bus does not say.
int requestRules()
{
    QDBusConnection bus = QDBusConnection::sessionBus();
    const QDBusMessage reply = bus.call(QDBusMessage::createMethodCall(
        QStringLiteral("org.freedesktop.DBus"), QStringLiteral("/org/freedesktop/DBus"),
        QStringLiteral("org.freedesktop.DBus.Debug.Stats"), QStringLiteral("GetAllMatchRules")));
    if (reply.type() != QDBusMessage::ReplyMessage || reply.arguments().isEmpty())
        return -1;
    const Rules rules = qdbus_cast<Rules>(reply.arguments().first());
    int count = 0;
    for (const QString &rule : rules.value(bus.baseService()))
        count += rule.contains(QStringLiteral("interface='org.freedesktop.portal.Request'"));
    return count;
}

struct Outcome
{
    bool started = false;
    bool failed = false;
    QList<PortalSession::Stream> streams;
    QString detail;
};

// Runs a session until it has started or failed.
void run(PortalSession &session, Outcome &outcome)
{
    QObject::connect(&session, &PortalSession::started, [&](int fd, const QList<PortalSession::Stream> &streams) {
        ::close(fd);
        outcome.started = true;
        outcome.streams = streams;
    });
    QObject::connect(&session, &PortalSession::failed, [&](PortalSession::Problem, const QString &detail) {
        outcome.failed = true;
        outcome.detail = detail;
    });
    session.start();
    QTRY_VERIFY_WITH_TIMEOUT(outcome.started || outcome.failed, 30000);
    QVERIFY2(!outcome.failed, qPrintable(outcome.detail));
}

} // namespace

class tst_portal_session : public QObject
{
    Q_OBJECT

private slots:
    void initTestCase()
    {
        QVERIFY2(!qEnvironmentVariableIsEmpty("DBUS_SESSION_BUS_ADDRESS"),
                 "run under tests/wayland/standins/with-pipewire.sh");
        QVERIFY(QDBusConnection::sessionBus().isConnected());
        qDBusRegisterMetaType<Rules>();
    }

    // A stream whose place no desktop has is left out; the other one is taken.
    void streamPositions_data()
    {
        QTest::addColumn<QString>("position"); // of the first stream, node 5
        QTest::addColumn<bool>("taken");
        QTest::newRow("the origin") << "0,0" << true;
        QTest::newRow("far left, still a place") << "-1048576,-1048576" << true;
        QTest::newRow("one pixel farther") << "-1048577,0" << false;
        QTest::newRow("the smallest left") << "-2147483648,0" << false;
        QTest::newRow("the smallest top") << "0,-2147483648" << false;
        QTest::newRow("the largest left") << "2147483647,0" << false;
    }

    void streamPositions()
    {
        QFETCH(QString, position);
        QFETCH(bool, taken);
        Portal portal;
        QVERIFY(portal.start({QStringLiteral("--stream"), QStringLiteral("5:%1,1280x800").arg(position),
                              QStringLiteral("--stream"), QStringLiteral("6:1280,0,1280x800")}));
        PortalSession session{QString()};
        Outcome outcome;
        run(session, outcome);
        QList<quint32> nodes;
        for (const PortalSession::Stream &s : outcome.streams)
            nodes << s.node;
        QCOMPARE(nodes, taken ? QList<quint32>({5, 6}) : QList<quint32>({6}));
    }

    // Each request is listened for at the path the portal will answer on, and no longer once
    // it has answered: when the session runs, no request's match rule is left on the bus.
    void requestMatchRules_data()
    {
        QTest::addColumn<QStringList>("options");
        QTest::newRow("paths as asked") << QStringList();
        // Such a portal's answer can come only after the program has learnt the path from the
        // call's reply and listens there: as an older portal's does, after its dialog.
        QTest::newRow("paths of the portal's own")
            << QStringList({"--own-request-paths", "--response-delay", "2000"});
    }

    void requestMatchRules()
    {
        QFETCH(QStringList, options);
        Portal portal;
        QVERIFY(portal.start(options));
        const int before = requestRules();
        QVERIFY2(before >= 0, "the bus gives no match rules (org.freedesktop.DBus.Debug.Stats)");
        PortalSession session{QString()};
        Outcome outcome;
        run(session, outcome);
        // Rules go asynchronously, in order with the bus's other messages.
        QTRY_COMPARE(requestRules(), before);
    }
};

QTEST_GUILESS_MAIN(tst_portal_session)
#include "tst_portal_session.moc"
