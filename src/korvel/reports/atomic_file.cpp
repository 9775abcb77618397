#include "korvel/reports/atomic_file.hpp"

#include <QByteArray>
#include <QFile>
#include <QSaveFile>
#include <QString>

#include "korvel/errors.hpp"

namespace korvel::reports {

namespace {

QString qt_path(const std::filesystem::path& path) {
#ifdef _WIN32
  return QString::fromStdWString(path.wstring());
#else
  const std::string& bytes = path.native();
  QString name = QFile::decodeName(QByteArray(bytes.data(), static_cast<qsizetype>(bytes.size())));
  // A name Qt cannot spell back byte for byte would be written elsewhere.
  if (QFile::encodeName(name).toStdString() != bytes) {
    throw OsError("cannot write " + bytes + ": the file name is not valid in the system encoding");
  }
  return name;
#endif
}

}  // namespace

void write_file_atomically(const std::filesystem::path& path, std::string_view content, FileMode mode) {
  QSaveFile file(qt_path(path));
  // A direct write as fall-back would truncate the old file first: never.
  file.setDirectWriteFallback(false);
  QIODevice::OpenMode open_mode = QIODevice::WriteOnly;
  if (mode == FileMode::Text) open_mode |= QIODevice::Text;
  const auto fail = [&](const char* step) {
    const std::string reason = file.errorString().toStdString();
    file.cancelWriting();
    throw OsError(std::string(step) + " " + path.string() + ": " + reason);
  };
  if (!file.open(open_mode)) fail("cannot open");
  const char* data = content.data();
  qint64 left = static_cast<qint64>(content.size());
  while (left > 0) {
    const qint64 written = file.write(data, left);
    if (written <= 0) fail("cannot write");
    data += written;
    left -= written;
  }
  if (!file.commit()) {
    throw OsError("cannot replace " + path.string() + ": " + file.errorString().toStdString());
  }
}

}  // namespace korvel::reports
