#pragma once

#include <QImage>
#include <QWidget>
#include <memory>

namespace Ui {
class DisplayWindow;
}

class MagnifiedView;

// The magnified view: a plain box beside the control panel whose background picture every
// refresh replaces whole. The window decides which rectangle of the screen it shows and at what
// size; how the pixels reach it is the view's (MagnifiedView).

class DisplayWindow : public QWidget
{
    Q_OBJECT

public:
    static constexpr bool designVisible = true;

    explicit DisplayWindow(QWidget *parent = nullptr);
    ~DisplayWindow() override;

    // One refresh on a main screen of scale factor 2: a capture as large as the window.
    void details();
    // One refresh on any other screen: the window's size divided by the magnification.
    void details1();

    // The picture the last refresh showed, of the window's size then: for tests, never for the
    // refresh.
    QImage Backdrop() const;
    // Whether the view is drawn by the X server itself rather than in the program.
    bool drawnByServer() const;

protected:
    void paintEvent(QPaintEvent *event) override;
    void showEvent(QShowEvent *event) override;
    void hideEvent(QHideEvent *event) override;
    QPaintEngine *paintEngine() const override;

private:
    Ui::DisplayWindow *ui;
    std::unique_ptr<MagnifiedView> view_;
};
