// Streams that come without a place on the desktop (KDE Plasma 5.27's portal gives each stream a
// size in device pixels and no position) put on the monitors that the X side knows, by their
// sizes alone: the portal's order says nothing of which monitor a stream shows. Where the sizes
// do not tell, nothing is placed.

#include "platform/portal/streamPlaces.h"

#include <QtTest>

using portal::SharedMonitor;

namespace {

// A stream as the KDE portal describes it: a node and a size, no position.
SharedMonitor kde(std::uint32_t node, QSize size)
{
    SharedMonitor s;
    s.node = node;
    s.area = QRect(QPoint(0, 0), size);
    s.placed = false;
    return s;
}

// As GNOME's and Plasma 6's describe it.
SharedMonitor placed(std::uint32_t node, QRect area)
{
    return SharedMonitor{node, area, true};
}

QString describe(const QList<SharedMonitor> &streams)
{
    QStringList parts;
    for (const SharedMonitor &s : streams)
        parts << QStringLiteral("%1:%2,%3 %4x%5%6").arg(s.node).arg(s.area.x()).arg(s.area.y()).arg(s.area.width())
                     .arg(s.area.height()).arg(s.placed ? "" : " (unplaced)");
    return parts.join(QStringLiteral("; "));
}

} // namespace

Q_DECLARE_METATYPE(QList<SharedMonitor>)

class tst_stream_places : public QObject
{
    Q_OBJECT

private slots:
    void places_data();
    void places();
    void scaledStreamMapsOntoTheMonitor();
};

void tst_stream_places::places_data()
{
    QTest::addColumn<QList<SharedMonitor>>("streams");
    QTest::addColumn<QList<QRect>>("screens");     // the X side's monitors, in its pixels
    QTest::addColumn<QList<QRect>>("expected");    // the streams' areas; empty: cannot be placed

    const QRect left(0, 0, 1280, 800), right(1280, 0, 1280, 800);
    const QRect bigRight(1280, 0, 1920, 1080);

    QTest::newRow("GNOME's places kept")
        << QList<SharedMonitor>{placed(1, QRect(0, 0, 1280, 800)), placed(2, QRect(1280, 0, 2560, 1600))}
        << QList<QRect>{left} << QList<QRect>{QRect(0, 0, 1280, 800), QRect(1280, 0, 2560, 1600)};
    QTest::newRow("GNOME's places kept, no screens")
        << QList<SharedMonitor>{placed(1, QRect(10, 20, 300, 200))} << QList<QRect>{}
        << QList<QRect>{QRect(10, 20, 300, 200)};

    // One stream, one monitor: that monitor, whatever the sizes.
    QTest::newRow("one output") << QList<SharedMonitor>{kde(7, QSize(1280, 800))} << QList<QRect>{left}
                                << QList<QRect>{left};
    QTest::newRow("one output of scale 2") << QList<SharedMonitor>{kde(7, QSize(2560, 1600))} << QList<QRect>{left}
                                           << QList<QRect>{left};
    QTest::newRow("one output, sizes of no scale") << QList<SharedMonitor>{kde(7, QSize(1000, 1000))}
                                                   << QList<QRect>{left} << QList<QRect>{left};
    QTest::newRow("one output, no size given") << QList<SharedMonitor>{kde(7, QSize())} << QList<QRect>{left}
                                               << QList<QRect>{left};

    // Two monitors of one size: one of them shared cannot be told from the other.
    QTest::newRow("one of two alike") << QList<SharedMonitor>{kde(7, QSize(1280, 800))}
                                      << QList<QRect>{left, right} << QList<QRect>{};
    QTest::newRow("one of two alike, scale 2") << QList<SharedMonitor>{kde(7, QSize(2560, 1600))}
                                               << QList<QRect>{left, right} << QList<QRect>{};
    QTest::newRow("both of two alike") << QList<SharedMonitor>{kde(7, QSize(1280, 800)), kde(9, QSize(1280, 800))}
                                       << QList<QRect>{left, right} << QList<QRect>{};
    // "Full Workspace": one stream of the whole desktop's logical size, at any scale.
    QTest::newRow("full workspace") << QList<SharedMonitor>{kde(7, QSize(2560, 800))} << QList<QRect>{left, right}
                                    << QList<QRect>{QRect(0, 0, 2560, 800)};

    // Monitors of different sizes: each stream on its own, in either order.
    QTest::newRow("the larger of two") << QList<SharedMonitor>{kde(7, QSize(1920, 1080))}
                                       << QList<QRect>{left, bigRight} << QList<QRect>{bigRight};
    QTest::newRow("the smaller of two") << QList<SharedMonitor>{kde(7, QSize(1280, 800))}
                                        << QList<QRect>{left, bigRight} << QList<QRect>{left};
    QTest::newRow("both, left first")
        << QList<SharedMonitor>{kde(7, QSize(1280, 800)), kde(9, QSize(1920, 1080))}
        << QList<QRect>{left, bigRight} << QList<QRect>{left, bigRight};
    QTest::newRow("both, right first")
        << QList<SharedMonitor>{kde(9, QSize(1920, 1080)), kde(7, QSize(1280, 800))}
        << QList<QRect>{left, bigRight} << QList<QRect>{bigRight, left};
    QTest::newRow("both, screens listed right first")
        << QList<SharedMonitor>{kde(7, QSize(1280, 800)), kde(9, QSize(1920, 1080))}
        << QList<QRect>{bigRight, left} << QList<QRect>{left, bigRight};
    // At scale 2 the left stream (2560 x 1600) could only be the left monitor; the right one
    // (1920 x 1200) would fit either (1.5 and 2), so it is the one left over.
    const QRect smallRight(1280, 0, 960, 600);
    QTest::newRow("both at scale 2, one told by the other")
        << QList<SharedMonitor>{kde(9, QSize(1920, 1200)), kde(7, QSize(2560, 1600))}
        << QList<QRect>{left, smallRight} << QList<QRect>{smallRight, left};
    // A monitor of 2560 x 1440 at 150 %: 1707 x 960 on the X side, the logical size rounded.
    const QRect fractional(0, 0, 1707, 960), fhd(1707, 0, 1920, 1080);
    QTest::newRow("scale 150 %")
        << QList<SharedMonitor>{kde(7, QSize(1920, 1080)), kde(9, QSize(2560, 1440))}
        << QList<QRect>{fractional, fhd} << QList<QRect>{fhd, fractional};
    // 2560 / 1920 is 1.33: no scale Plasma offers.
    QTest::newRow("a size only one monitor has at Plasma's scales")
        << QList<SharedMonitor>{kde(7, QSize(2560, 1440))} << QList<QRect>{QRect(0, 0, 2560, 1440), fhd.translated(853, 0)}
        << QList<QRect>{QRect(0, 0, 2560, 1440)};
    QTest::newRow("a size of neither") << QList<SharedMonitor>{kde(7, QSize(1000, 1000))}
                                       << QList<QRect>{left, bigRight} << QList<QRect>{};
    QTest::newRow("no size, two monitors") << QList<SharedMonitor>{kde(7, QSize())} << QList<QRect>{left, bigRight}
                                           << QList<QRect>{};
    QTest::newRow("more streams than monitors")
        << QList<SharedMonitor>{kde(7, QSize(1280, 800)), kde(9, QSize(1920, 1080))} << QList<QRect>{left}
        << QList<QRect>{};
    QTest::newRow("no monitors") << QList<SharedMonitor>{kde(7, QSize(1280, 800))} << QList<QRect>{}
                                 << QList<QRect>{};
    QTest::newRow("one placed, one not")
        << QList<SharedMonitor>{placed(7, left), kde(9, QSize(1920, 1080))} << QList<QRect>{left, bigRight}
        << QList<QRect>{left, bigRight};
}

void tst_stream_places::places()
{
    QFETCH(QList<SharedMonitor>, streams);
    QFETCH(QList<QRect>, screens);
    QFETCH(QList<QRect>, expected);

    const QList<SharedMonitor> before = streams;
    const bool ok = portal::placeStreams(streams, screens);
    QCOMPARE(ok, !expected.isEmpty());
    QCOMPARE(streams.size(), before.size());
    for (qsizetype i = 0; i < streams.size(); ++i) {
        QCOMPARE(streams.at(i).node, before.at(i).node);
        if (ok) {
            QVERIFY2(streams.at(i).placed, qPrintable(describe(streams)));
            QVERIFY2(streams.at(i).area == expected.at(i), qPrintable(describe(streams)));
        } else {
            // Left as they came.
            QCOMPARE(streams.at(i).area, before.at(i).area);
            QCOMPARE(streams.at(i).placed, before.at(i).placed);
        }
    }
}

// A stream of 2560 x 1600 pixels placed on a monitor of 1280 x 800 on the X side: each point is
// two pixels of the stream, and the cursor counts the stream's pixels.
void tst_stream_places::scaledStreamMapsOntoTheMonitor()
{
    QList<SharedMonitor> streams{kde(3, QSize(2560, 1600)), kde(4, QSize(1280, 800))};
    QVERIFY(portal::placeStreams(streams, {QRect(1280, 0, 640, 400), QRect(0, 0, 1280, 800)}));
    // The second stream would fit either monitor (at 200 % or 100 %), the first only the larger
    // one (the smaller at 400 %, past Plasma's scales): so each has its own.
    const portal::StreamPlace place{streams.at(0).area, QSize(2560, 1600)};
    QCOMPARE(place.area, QRect(0, 0, 1280, 800));
    QCOMPARE(portal::toFrame(place, QPoint(640, 400)), QPoint(1280, 800));
    QCOMPARE(portal::toDesktop(place, QPoint(1001, 601)), QPoint(500, 300));
    const portal::StreamPlace other{streams.at(1).area, QSize(1280, 800)};
    QCOMPARE(portal::toDesktop(other, QPoint(1000, 600)), QPoint(1780, 300));
}

QTEST_GUILESS_MAIN(tst_stream_places)
#include "tst_stream_places.moc"
