#include "korvel/app/main_window.hpp"

// The window's two looks. Each is set on the whole window at once; the widgets
// are styled by Qt class and by object names that name a role ("card",
// "primary", "muted", ...). The light sheet deliberately leaves progress bars,
// sliders, "danger" and "metric" to the Fusion style. In both, a disabled
// button (the main action during a scan among them) is greyed out, whatever
// its role. The dark sheet also draws the check boxes' indicator: Fusion's own
// box takes the window's dark colours there and all but vanishes.
namespace korvel::app {

const char* const MainWindow::DARK = R"(
QWidget{background:#08111f;color:#e5edf8;font-family:'Microsoft YaHei UI';font-size:14px}
#sidebar{background:#0b1729;border-right:1px solid #1d2e47} #brand{font-size:25px;font-weight:800;color:#67a9ff} #brandSub,#muted{color:#8495ac}
#nav{background:transparent;text-align:left;padding:11px 14px;border-radius:8px;color:#aebdd0} #nav:hover{background:#14233a;color:white} #nav:checked{background:#17365e;color:#72b4ff;border-left:3px solid #4096ff}
#pageTitle{font-size:25px;font-weight:700} #card{background:#0d1a2d;border:1px solid #1d304b;border-radius:12px} #dropZone{background:#0b1b30;border:2px dashed #28517d;border-radius:13px;min-height:150px} #dropZone:hover{border-color:#4c9cff;background:#0d223d}
#dropIcon{font-size:34px;color:#5ca8ff} #dropTitle{font-size:17px;font-weight:700} QPushButton{background:#152944;border:1px solid #284361;padding:9px 15px;border-radius:8px} QPushButton:hover{background:#1d3b62;border-color:#3e77ad} QPushButton:disabled{color:#5e6b7b;background:#111d2d;border-color:#1c2c42}
#primary{background:#2678dc;border-color:#388ff2;font-weight:700} #primary:hover{background:#3289f1} #danger{color:#ff9b9b}
#primary:disabled,#danger:disabled{color:#5e6b7b;background:#111d2d;border-color:#1c2c42} QTableView,QListWidget{background:#091525;border:1px solid #20334e;border-radius:8px;alternate-background-color:#0d1b2e;gridline-color:#1b2d45} QHeaderView::section{background:#11233b;color:#aebed2;padding:9px;border:0;border-bottom:1px solid #29415f}
QComboBox{background:#101f34;border:1px solid #29425f;padding:7px;border-radius:6px} QProgressBar{border:0;background:#122238;border-radius:4px;height:8px} QProgressBar::chunk{background:#3c94f4;border-radius:4px} QSlider::groove:horizontal{height:5px;background:#213650} QSlider::handle:horizontal{background:#4da1ff;width:16px;margin:-6px 0;border-radius:8px}
#statusGood{color:#7de2a8;background:#113525;padding:5px 9px;border-radius:10px} #metric{color:#80bbff;font-weight:700} #detail{background:#091525;border:1px solid #20334e;border-radius:8px;padding:12px} #preview{background:#030a13;border:2px solid #2878c7;border-radius:10px;color:#71839a;padding:8px} #previewTitle{font-weight:700;color:#8fc3ff}
QCheckBox::indicator{width:14px;height:14px;border:1px solid #6d86a6;border-radius:3px;background:#0b1729} QCheckBox::indicator:hover{border-color:#4da1ff} QCheckBox::indicator:checked{width:10px;height:10px;border-color:#4da1ff;background:#3c94f4;padding:2px;background-clip:content} QCheckBox::indicator:disabled{border-color:#2c3d54;background:#0d1727} QCheckBox::indicator:checked:disabled{border-color:#2c4a70;background:#24476f}
)";

const char* const MainWindow::LIGHT = R"(
QWidget{background:#f4f7fb;color:#182539;font-family:'Microsoft YaHei UI';font-size:14px} #sidebar{background:#eaf0f8;border-right:1px solid #ccd8e8} #brand{font-size:25px;font-weight:800;color:#1768c4} #brandSub,#muted{color:#68788d}
#nav{background:transparent;text-align:left;padding:11px 14px;border-radius:8px;color:#43536a} #nav:hover,#nav:checked{background:#d9e8fa;color:#145fae} #pageTitle{font-size:25px;font-weight:700} #card{background:white;border:1px solid #d6e0ec;border-radius:12px} #dropZone{background:#f8fbff;border:2px dashed #82add8;border-radius:13px;min-height:150px} #dropIcon{font-size:34px;color:#2778cc} #dropTitle{font-size:17px;font-weight:700}
QPushButton{background:#edf3fa;border:1px solid #c5d4e5;padding:9px 15px;border-radius:8px} #primary{background:#2176d2;color:white;font-weight:700}
QPushButton:disabled,#primary:disabled,#danger:disabled{color:#9aa7b6;background:#e3e8ef;border-color:#d3dbe5} QTableView,QListWidget{background:white;border:1px solid #d6e0ec;border-radius:8px;gridline-color:#dde5ef} QHeaderView::section{background:#edf3f9;padding:9px;border:0} QComboBox{background:white;border:1px solid #c7d4e3;padding:7px;border-radius:6px} #statusGood{color:#137747;background:#ddf5e8;padding:5px 9px;border-radius:10px} #detail{background:white;border:1px solid #d6e0ec;border-radius:8px;padding:12px} #preview{background:#e7edf5;border:2px solid #4c91d1;border-radius:10px;color:#68788d;padding:8px} #previewTitle{font-weight:700;color:#1768c4}
)";

}  // namespace korvel::app
