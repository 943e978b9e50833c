#pragma once

#include "platform/windowGeometry.h"

#include <QMainWindow>
#include <cstdint>

class QLineEdit;
class QTimer;

namespace Ui {
class Window1;
}

// The control panel: magnification and width sliders, the "Hide" box, and the 50 ms timer that
// drives the display window beside it.
//
// Its Left, Top, Width and Height are those of the panel's content below the menu bar: 251 x 137,
// as designed, so that the display window's bottom edge and the stored position refer to the
// panel itself whichever way the platform draws menu bars.
class Window1 : public ContentGeometry<QMainWindow>
{
    Q_OBJECT

public:
    static constexpr bool designVisible = true;

    explicit Window1(QWidget *parent = nullptr);
    ~Window1() override;

    void Slider1_ValueChanged();
    void Slider2_ValueChanged();
    void TextField1_Open();
    void TextField2_Open();
    void Timer1_Action();
    void CheckBox1_Action();

    void Event_Open();
    void Event_Close();
    void Event_Moved();

    // The menu commands; each tells whether it handled its command.
    bool CheckforUpdateCheckNow_Action();
    bool FilePrintHelp_Action();
    bool HelpAboutBox_Action();
    bool HelpShowHelp_Action();

    void SetFocus();

    // The value fields.
    QLineEdit *TextField1() const;
    QLineEdit *TextField2() const;

    // Where the panel's content opens for the stored top and left: the bottom edge kept on the
    // first of `areas` (the screens' available areas, the first screen's first); then, when the
    // panel's title bar (the top `titleBar` rows of the whole window, which adds `frame` round
    // content of `size`) lies on none of them, on the screen nearest to it, whole, with the
    // display window beside it as far as that screen holds both. A place stored on a monitor
    // that has since gone must not open the program's only window where nobody can see it.
    // `broughtOn`, where given, tells whether the panel had to be brought onto a screen.
    static QPoint openingPlace(std::int32_t top, std::int32_t left, QSize size, const QMargins &frame,
                               int titleBar, std::int32_t displayWidth, const QList<QRect> &areas,
                               bool *broughtOn = nullptr);

protected:
    void closeEvent(QCloseEvent *event) override;
    void showEvent(QShowEvent *event) override;
    bool eventFilter(QObject *watched, QEvent *event) override;
    void moveEvent(QMoveEvent *event) override;

private:
    void AddMenuHandlers();
    // The value field that has the panel's focus, if one has.
    QLineEdit *focusedField() const;
    // Enables the Edit items for what the focused field allows: in the read-only value fields,
    // Copy and Select All; with no field focused, nothing.
    void enableEditItems();
    // Puts the display window 10 pixels right of the panel, displayWidth wide, displayWidth / 1.6
    // high, its bottom edge level with the panel's.
    void placeDisplayWindow();

    // The display window beside a panel of `size`, relative to the panel's content.
    static QRect displayBeside(QSize size, std::int32_t displayWidth);
    // What the whole window, as far as it is known, adds round the panel's content.
    QMargins frameMargins() const;
    int titleBarHeight() const;

    Ui::Window1 *ui;
    QTimer *Timer1;
    bool closed_ = false;
    bool frameChecked_ = false;
    bool broughtOn_ = false;
};
