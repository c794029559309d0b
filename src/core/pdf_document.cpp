// One open document and the worker-side opener.
#include "core/pdf_document.h"

#include <QDir>
#include <QFile>
#include <QCoreApplication>
#include <QFileInfo>
#include <QThread>

#include <chrono>
#include <cmath>
#include <thread>

#include "core/console.h"
#include "core/job_runner.h"

// Keeps one PDF open for the GUI and its workers. Loading opens a PDFium handle, reads the page
// count and sizes into a session and publishes both together under a small mutex; the accessors
// copy from there and so need no PDFium lock. Closing empties that slot, lets the handle go
// without making the GUI thread wait, and then deletes or keeps the loaded copy. The retrying
// opener at the end stands apart from the class and hands its caller a separate handle, sharing
// only the PDFium lock.
PDFDocument::PDFDocument(const QString& path, const QString& format, const QString& name)
    : filepath(QFileInfo(path).absoluteFilePath()),
      display_name(name.isEmpty() ? filepath : name),
      filename(QFileInfo(display_name).fileName()),
      source_format(format.isEmpty() ? QStringLiteral("pdf") : format),
      loaded_path(filepath) {}

PDFDocument::~PDFDocument() { close(); }

void PDFDocument::set_loaded_path(const QString& path, LoadedCopy copy, const QString& keep_note) {
  if (path.isEmpty()) return;
  loaded_path = QFileInfo(path).absoluteFilePath();
  // Leaving before temp_loaded_path is set is what keeps close() from deleting the user's own
  // file.
  if (copy == LoadedCopy::Source) return;
  loaded_copy_ = copy;
  keep_note_ = copy == LoadedCopy::Kept ? keep_note : QString();
  temp_loaded_path = loaded_path;
}

bool PDFDocument::load_pdf() {
  try {
    const QString path = loaded_path.isEmpty() ? filepath : loaded_path;
    // The document's lock comes before the PDFium lock, the order renders use; taking them the
    // other way round could deadlock with a render.
    RenderLockGuard doc_guard(pdf_access_lock);
    RenderLockGuard pdfium_guard(_PDFIUM_GLOBAL_LOCK);
    QString error;
    auto doc = PdfiumDocument::open(path, &error);
    if (!doc) {
      console_print(QStringLiteral("加载PDF失败: %1").arg(error));
      return false;
    }
    // The count and the sizes come from the document's page tree, without loading pages.
    auto session = std::make_shared<DocumentSession>();
    session->page_count = doc->page_count();
    session->page_sizes.reserve(static_cast<size_t>(session->page_count));
    for (int i = 0; i < session->page_count; ++i) {
      const auto size = doc->page_size(i);
      // An unreadable page still gets an entry, so page_sizes stays indexed by page number;
      // page_size() turns the NaN into nullopt.
      session->page_sizes.push_back(size ? *size : QSizeF(std::nan(""), std::nan("")));
    }
    {
      // Handle and session change in one hold, so a reader never pairs one document's page count
      // with another's handle. A failed open returns earlier and leaves what was loaded before.
      std::lock_guard<std::mutex> slot(slot_mutex_);
      pdf_ = std::move(doc);
      session_ = std::move(session);
    }
    return true;
  } catch (const std::exception& e) {
    console_print(QStringLiteral("加载PDF失败: %1").arg(QString::fromUtf8(e.what())));
    return false;
  }
}

int PDFDocument::get_page_count() const {
  std::lock_guard<std::mutex> slot(slot_mutex_);
  return pdf_ && session_ ? session_->page_count : 0;
}

std::shared_ptr<PdfiumDocument> PDFDocument::handle() const {
  std::lock_guard<std::mutex> slot(slot_mutex_);
  return pdf_;
}

std::shared_ptr<const DocumentSession> PDFDocument::session() const {
  std::lock_guard<std::mutex> slot(slot_mutex_);
  // One shared empty session stands in when nothing is loaded, so callers can use the pointer
  // without a null test.
  static const auto empty = std::make_shared<const DocumentSession>();
  return pdf_ && session_ ? session_ : empty;
}

std::optional<QSizeF> PDFDocument::page_size(int index) const {
  const auto s = session();
  if (index < 0 || index >= s->page_count || static_cast<size_t>(index) >= s->page_sizes.size()) return std::nullopt;
  const QSizeF size = s->page_sizes[static_cast<size_t>(index)];
  if (!std::isfinite(size.width()) || !std::isfinite(size.height())) return std::nullopt;
  return size;
}

// The slash added to the folder keeps siblings apart: for /a/b the prefix is /a/b/, which /a/bc/x
// does not start with. The folder itself does not count as inside, and a root that already ends in
// a slash gets no second one. The comparison is on the path text, so symbolic links are not
// resolved.
bool path_is_inside(const QString& path, const QString& folder) {
  if (folder.isEmpty()) return false;
  const QString p = QDir::cleanPath(QFileInfo(path).absoluteFilePath());
  const QString f = QDir::cleanPath(QFileInfo(folder).absoluteFilePath());
  if (p == f) return false;
  const QString prefix = f.endsWith('/') ? f : f + QLatin1Char('/');
  return p.startsWith(prefix);
}

namespace {

void release_pdfium_document(std::shared_ptr<PdfiumDocument> doc) {
  if (!doc) return;
  const bool gui_thread = QCoreApplication::instance() && QThread::currentThread() == QCoreApplication::instance()->thread();
  // With other holders left, dropping this reference closes nothing and cannot block; off the GUI
  // thread, waiting for the lock is acceptable.
  if (!gui_thread || doc.use_count() > 1) {
    doc.reset();  // a worker may wait for the lock; another holder closes it later
    return;
  }
  // On the GUI thread the close happens only if the lock is free right now. The destructor takes
  // the lock again, which works because it is recursive.
  if (_PDFIUM_GLOBAL_LOCK.try_lock()) {
    doc.reset();
    _PDFIUM_GLOBAL_LOCK.unlock();
    return;
  }
  // PDFium is busy (perhaps for good, in a page that never ends): a job closes it when the
  // lock comes free, and gives up when the program ends.
  JobRunner::instance().start<int>(
      JobKind::Other, nullptr,
      [doc](JobContext& ctx) mutable {
        // Polls instead of blocking in lock(), so that the job still notices cancellation while
        // PDFium is stuck.
        while (!_PDFIUM_GLOBAL_LOCK.try_lock()) {
          if (ctx.cancelled()) {
            // Dropping the last reference here would run the destructor, which waits for the very
            // lock that never came free. Moving it into a heap object that is not deleted avoids
            // that.
            new std::shared_ptr<PdfiumDocument>(std::move(doc));  // left to the process's end
            return 0;
          }
          std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
        doc.reset();
        _PDFIUM_GLOBAL_LOCK.unlock();
        return 0;
      },
      JobHandlers<int>{});
}

}  // namespace

void PDFDocument::close() {
  // The destructor calls this, and an exception leaving a destructor ends the program, so all are
  // swallowed.
  try {
    {
      // A render still running holds its own reference: PDFium closes the document when the
      // last one goes, and the GUI thread never waits for a render's locks here.
      std::shared_ptr<PdfiumDocument> closing;
      {
        std::lock_guard<std::mutex> slot(slot_mutex_);
        // Moving the pointer out makes a second close() find an empty slot, and the release below
        // runs after the slot mutex is let go, so readers do not wait for PDFium.
        closing = std::move(pdf_);
        session_.reset();
      }
      release_pdfium_document(std::move(closing));
    }
    // Comes after the handle is released, because Windows may refuse to delete an open file. If a
    // worker still holds the document the removal can fail, which is only reported.
    if (temp_loaded_path) {
      const QString temp = *temp_loaded_path;
      // Cleared first, so calling close() again neither deletes nor prints a second time.
      temp_loaded_path.reset();
      if (QFileInfo::exists(temp)) {
        if (loaded_copy_ == LoadedCopy::Kept) {
          if (!keep_note_.isEmpty()) console_print(keep_note_);
        } else {
          QFile file(temp);
          if (file.remove()) {
            console_print(QStringLiteral("已删除临时转换文件: %1").arg(temp));
          } else {
            console_print(QStringLiteral("删除临时文件失败: %1").arg(file.errorString()));
          }
        }
      }
    }
  } catch (...) {
  }
}

bool pdf_open_error_is_transient(PdfOpenErrorKind kind) {
  switch (kind) {
    case PdfOpenErrorKind::File:
    case PdfOpenErrorKind::Format:
    case PdfOpenErrorKind::Password:
    case PdfOpenErrorKind::Security:
    case PdfOpenErrorKind::Page:
    case PdfOpenErrorKind::Unknown:
      return true;
    case PdfOpenErrorKind::None:
    case PdfOpenErrorKind::LibraryMissing:
    case PdfOpenErrorKind::InvalidPath:
    case PdfOpenErrorKind::System:
      return false;
  }
  return false;
}

PdfiumOpenResult open_pdfium_document_safe(const QString& pdf_path, int retries, double base_delay,
                                           const PdfiumSleeper& sleeper, const PdfiumOpener& opener) {
  PdfiumOpenResult result;
  if (pdf_path.isEmpty()) {
    result.error = QStringLiteral("PDF路径无效");
    result.kind = PdfOpenErrorKind::InvalidPath;
    return result;
  }
  const QString abs = QFileInfo(pdf_path).absoluteFilePath();
  // Zero or a negative count still gives one try.
  const int tries = std::max(1, retries);
  for (int k = 0; k < tries; ++k) {
    QString error;
    PdfOpenErrorKind kind = PdfOpenErrorKind::None;
    std::shared_ptr<PdfiumDocument> doc;
    ++result.tries;
    {
      // Held for the open alone; the pause below runs without it, so other threads can use PDFium
      // between tries.
      std::lock_guard<std::recursive_mutex> guard(_PDFIUM_GLOBAL_LOCK);
      doc = opener ? opener(abs, &error, &kind) : PdfiumDocument::open(abs, &error, &kind);
    }
    if (doc) {
      result.doc = std::move(doc);
      result.error.clear();
      result.kind = PdfOpenErrorKind::None;
      return result;
    }
    result.error = error.isEmpty() ? QStringLiteral("failed to load document") : error;
    result.kind = kind == PdfOpenErrorKind::None ? PdfOpenErrorKind::Unknown : kind;
    // After the last try there is nothing to wait for, so its pause is skipped.
    if (k == tries - 1) break;
    if (!pdf_open_error_is_transient(result.kind)) break;
    // The pause grows with each failure: the defaults of 4 tries and 0.2 s wait 0.2, 0.4 and 0.6
    // s, 1.2 s in all before giving up.
    const double pause = base_delay * (k + 1);
    if (sleeper) {
      sleeper(pause);
    } else if (pause > 0) {
      std::this_thread::sleep_for(std::chrono::duration<double>(pause));
    }
  }
  return result;
}
