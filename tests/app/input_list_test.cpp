// The input list: adding through paths, dialogs and drops; counting, removing
// and clearing; the status line of each outcome.
#include <gtest/gtest.h>

#include <QApplication>
#include <QDir>
#include <QDragEnterEvent>
#include <QDropEvent>
#include <QFileDialog>
#include <QLabel>
#include <QMimeData>
#include <QPushButton>
#include <QTimer>
#include <QUrl>

#include "app/support/app_fixture.hpp"
#include "korvel/app/main_window.hpp"

namespace {

using namespace korvel::testing::app;

// The status after an add that takes nothing, whether the list was empty or its entries were all
// refused or already present.
const QString kNothingNew = QStringLiteral("没有新增文件：路径不存在、已导入或格式不受支持。");

// Gives each test a new window and a folder of its own for the files it makes. Paths from file()
// and folder() have the spelling the window stores, so they can be compared with window->paths as
// plain strings.
class InputList : public WindowFixture {
 protected:
  void SetUp() override {
    WindowFixture::SetUp();
    make_window();
    // Made canonical because the window resolves symbolic links: if the temporary folder were
    // reached through one, the stored paths would differ from those built here.
    root = fspath(QDir(files.path()).canonicalPath());
  }
  // Writes the file before returning its path, since add_paths leaves out paths that do not exist.
  QString file(const std::string& name) {
    write_file(root / name);
    return qpath(root / name);
  }
  QString folder(const std::string& name) {
    std::filesystem::create_directories(root / name);
    return qpath(root / name);
  }
  std::filesystem::path root;
};

// Eight entries go in and three stay. Suffixes match in either case (.PDF, .TIFF), and a folder is
// taken whatever dots its name has. Left out are .txt, .doc (only .docx is supported), a file
// named just ".pdf", which has no suffix of its own, the missing file and the second mention of
// the paper.
TEST_F(InputList, AcceptsFoldersAndSupportedFilesOnce) {
  const QString paper = file("paper.PDF");
  const QString figure = file("fig.TIFF");
  const QString dotted = folder("dir.with.dot");
  file("notes.txt");
  file("old.doc");
  file(".pdf");
  window->add_paths({paper, figure, dotted, qpath(root / "notes.txt"), qpath(root / "old.doc"),
                     qpath(root / ".pdf"), qpath(root / "missing.png"), paper});
  EXPECT_EQ(window->paths, (QStringList{paper, figure, dotted}));
  // Files and folders count alike as items here, while the summary below splits the same 3 into 2
  // files and 1 folder.
  EXPECT_EQ(window->scan_page().status(), QStringLiteral("已本地导入 3 项，共 3 项。未发生网络上传。"));
  EXPECT_EQ(window->scan_page().input_summary(), QStringLiteral("已选择 2 个文件、1 个文件夹"));
  ASSERT_EQ(window->scan_page().listed_inputs().size(), 3);
  EXPECT_EQ(window->scan_page().listed_inputs()[2], dotted);
}

// Duplicates are found by the file a path leads to, not by its spelling: relative, with a ".."
// step or through a link, each leads to the entry already there.
TEST_F(InputList, OneFileSpelledDifferentlyIsOneEntry) {
  const QString image = file("a.png");
  std::filesystem::create_symlink(root / "a.png", root / "link.png");
  window->add_paths({image});
  const QString cwd = QDir::currentPath();
  // Relative paths resolve against the working directory, which belongs to the whole process; it
  // is restored before the checks so that later tests do not inherit it.
  ASSERT_TRUE(QDir::setCurrent(qpath(root)));
  // No folder "sub" exists, so the second spelling only works if "sub/.." is folded away in the
  // text before the file is looked up.
  window->add_paths({QStringLiteral("./a.png"), QStringLiteral("sub/../a.png"), qpath(root / "link.png")});
  QDir::setCurrent(cwd);
  EXPECT_EQ(window->paths, QStringList{image});
  EXPECT_EQ(window->scan_page().status(), kNothingNew);
}

TEST_F(InputList, CountsAddedAndTotal) {
  window->add_paths({file("1.png"), file("2.jpg")});
  window->add_paths({file("3.webp"), file("4.gif"), file("5.bmp"), file("1.png")});
  // Four paths were given but 1.png was already listed: 3 added, and 2 + 3 = 5 in total.
  EXPECT_EQ(window->scan_page().status(), QStringLiteral("已本地导入 3 项，共 5 项。未发生网络上传。"));
  window->add_paths({});
  EXPECT_EQ(window->scan_page().status(), kNothingNew);
  EXPECT_EQ(window->paths.size(), 5);
}

TEST_F(InputList, RemoveSelectedAndClear) {
  window->add_paths({file("1.png"), file("2.png"), folder("f")});
  // A marker text: removing and clearing must leave the status line as it is, which the checks
  // below rely on.
  window->scan_page().set_status(QStringLiteral("unchanged"));
  window->remove_selected_paths();  // nothing selected: nothing at all happens
  EXPECT_EQ(window->paths.size(), 3);
  EXPECT_EQ(window->scan_page().listed_inputs().size(), 3);
  EXPECT_EQ(window->scan_page().input_summary(), QStringLiteral("已选择 2 个文件、1 个文件夹"));

  // Both rows refer to the list as it stands before the removal. Taking out row 0 and then
  // counting anew would miss the folder at row 2; here 1.png and the folder go and 2.png stays.
  window->scan_page().select_inputs({0, 2});
  window->remove_selected_paths();
  EXPECT_EQ(window->paths, QStringList{qpath(root / "2.png")});
  EXPECT_EQ(window->scan_page().input_summary(), QStringLiteral("已选择 1 个文件、0 个文件夹"));
  EXPECT_EQ(window->scan_page().status(), QStringLiteral("unchanged"));

  window->clear_paths();
  EXPECT_TRUE(window->paths.isEmpty());
  EXPECT_EQ(window->scan_page().listed_inputs().size(), 0);
  // An empty list has its own wording instead of a count of zero files and folders.
  EXPECT_EQ(window->scan_page().input_summary(), QStringLiteral("尚未选择文件"));
  EXPECT_EQ(window->scan_page().status(), QStringLiteral("unchanged"));
}

TEST_F(InputList, FileDialogIsQtsOwnAndItsChoiceIsAdded) {
  const QString chosen = file("chosen.docx");
  QString caption;
  QStringList filters;
  bool own = false;
  QFileDialog::FileMode file_mode{};
  // The hook gets the dialog in place of a user, and its return value is the dialog's result. It
  // has to be set before the click, and it copies out what the checks need while the dialog
  // exists.
  prompts->on_dialog = [&](QDialog& dialog) {
    auto& fd = dynamic_cast<QFileDialog&>(dialog);
    caption = fd.windowTitle();
    filters = fd.nameFilters();
    own = fd.testOption(QFileDialog::DontUseNativeDialog);
    file_mode = fd.fileMode();
    // The directory comes first, because the bare file name below is looked up in it.
    fd.setDirectory(qpath(root));
    fd.selectFile(QStringLiteral("chosen.docx"));
    return int(QDialog::Accepted);
  };
  // The click runs the whole path, from button through dialog to add_paths, before it returns, so
  // the captured values are ready for the checks.
  button_named(&window->scan_page(), QStringLiteral("本地上传文件 / 图片"))->click();
  EXPECT_EQ(caption, QStringLiteral("选择论文或科研图片"));
  EXPECT_EQ(filters, (QStringList{
                         QStringLiteral("支持的文件 (*.pdf *.docx *.png *.jpg *.jpeg *.tif *.tiff *.bmp *.webp *.gif)"),
                         QStringLiteral("论文 (*.pdf *.docx)"),
                         QStringLiteral("图片 (*.png *.jpg *.jpeg *.tif *.tiff *.bmp *.webp *.gif)")}));
  EXPECT_TRUE(own);
  // This mode lets the user pick several files, all of which must exist.
  EXPECT_EQ(file_mode, QFileDialog::ExistingFiles);
  EXPECT_EQ(window->paths, QStringList{chosen});
  EXPECT_EQ(window->scan_page().status(), QStringLiteral("已本地导入 1 项，共 1 项。未发生网络上传。"));
}

TEST_F(InputList, FolderDialogChoosesOneFolder) {
  const QString chosen = folder("figures");
  bool dirs_only = false;
  prompts->on_dialog = [&](QDialog& dialog) {
    auto& fd = dynamic_cast<QFileDialog&>(dialog);
    dirs_only = fd.testOption(QFileDialog::ShowDirsOnly) && fd.fileMode() == QFileDialog::Directory &&
                fd.windowTitle() == QStringLiteral("选择包含论文或图片的文件夹");
    // Nothing is selected inside the dialog, so the directory it shows is the choice.
    fd.setDirectory(chosen);
    return int(QDialog::Accepted);
  };
  button_named(&window->scan_page(), QStringLiteral("导入文件夹"))->click();
  EXPECT_TRUE(dirs_only);
  EXPECT_EQ(window->paths, QStringList{chosen});
}

// With no on_dialog hook set, the fixture's prompts end each dialog as cancelled and count it;
// files and folders have separate messages.
TEST_F(InputList, CancelledDialogsSayNothingWasChosen) {
  window->choose_files();
  EXPECT_EQ(window->scan_page().status(), QStringLiteral("未选择文件；可再次点击按钮或直接拖入窗口。"));
  window->choose_folder();
  EXPECT_EQ(window->scan_page().status(), QStringLiteral("未选择文件夹。"));
  EXPECT_EQ(prompts->dialogs, 2);
  EXPECT_TRUE(window->paths.isEmpty());
}

// The real modal dialog, closed by the user.
TEST_F(InputList, RealFileDialogCancelled) {
  // Replaces the fixture's prompts, so that choose_files opens a real dialog with an event loop of
  // its own.
  window->prompts = std::make_shared<korvel::app::Prompts>();
  QString seen;
  // Queued before choose_files, which blocks until the dialog closes: the timer fires inside the
  // dialog's loop, when the dialog is the active modal widget, and rejects it from there.
  QTimer::singleShot(0, [&] {
    QWidget* modal = QApplication::activeModalWidget();
    if (auto* dialog = qobject_cast<QFileDialog*>(modal)) {
      seen = dialog->windowTitle();
      dialog->reject();
    }
  });
  window->choose_files();
  EXPECT_EQ(seen, QStringLiteral("选择论文或科研图片"));
  EXPECT_EQ(window->scan_page().status(), QStringLiteral("未选择文件；可再次点击按钮或直接拖入窗口。"));
}

// The window follows the same rule as the drop zone: URLs of any kind may enter, but a drop needs
// at least one local file.
TEST_F(InputList, DropsOnTheWindowTakeLocalFilesOnly) {
  const QString image = file("drop.png");
  QMimeData web;
  web.setUrls({QUrl(QStringLiteral("https://example.org/a.png"))});
  QDragEnterEvent enter(QPoint(10, 10), Qt::CopyAction, &web, Qt::LeftButton, Qt::NoModifier);
  QApplication::sendEvent(window.get(), &enter);
  EXPECT_TRUE(enter.isAccepted());
  // A marker that would be overwritten if the refused drop still reached add_paths, which reports
  // even an empty list.
  window->scan_page().set_status(QStringLiteral("before"));
  QDropEvent web_drop(QPointF(10, 10), Qt::CopyAction, &web, Qt::LeftButton, Qt::NoModifier);
  web_drop.setAccepted(false);
  QApplication::sendEvent(window.get(), &web_drop);
  EXPECT_FALSE(web_drop.isAccepted());
  EXPECT_EQ(window->scan_page().status(), QStringLiteral("before"));

  QMimeData text;
  text.setText(QStringLiteral("plain"));
  QDragEnterEvent text_enter(QPoint(10, 10), Qt::CopyAction, &text, Qt::LeftButton, Qt::NoModifier);
  text_enter.setAccepted(false);
  QApplication::sendEvent(window.get(), &text_enter);
  EXPECT_FALSE(text_enter.isAccepted());

  // A link beside a local file does not spoil the drop: the link is passed over and the image is
  // added.
  QMimeData mixed;
  mixed.setUrls({QUrl(QStringLiteral("https://example.org/b.png")), QUrl::fromLocalFile(image)});
  QDragEnterEvent mixed_enter(QPoint(10, 10), Qt::CopyAction, &mixed, Qt::LeftButton, Qt::NoModifier);
  QApplication::sendEvent(window.get(), &mixed_enter);
  QDropEvent drop(QPointF(10, 10), Qt::CopyAction, &mixed, Qt::LeftButton, Qt::NoModifier);
  drop.setAccepted(false);
  QApplication::sendEvent(window.get(), &drop);
  EXPECT_TRUE(drop.isAccepted());
  EXPECT_EQ(window->paths, QStringList{image});
}

}  // namespace
