// The export controller's Word flow: the text flow's steps with the Word worker and texts.
#include "export/export_controller.h"
#include "export/save_as_word_worker.h"

namespace {

const SaveAsTextFlow& save_as_word_flow() {
  // Two units a page: the Markdown stage, then the conversion.
  static const SaveAsTextFlow f{QStringLiteral("另存为 Word"),
                                QStringLiteral("另存为 Word 文件"),
                                QStringLiteral("docx"),
                                QStringLiteral("Word 文档 (*.docx);;所有文件 (*)"),
                                QStringLiteral("保存为 Word 文件"),
                                QStringLiteral("正在提取文本…"),
                                2,
                                false,
                                false,
                                QStringLiteral("Word 已保存到:\n"),
                                QStringLiteral("Word 文件已保存: "),
                                QStringLiteral("保存 Word 文件失败"),
                                true};
  return f;
}

}  // namespace

void ExportController::save_as_word() {
  _run_text_flow(save_as_word_flow(), [this](SaveAsExportRequest req) -> std::shared_ptr<SaveAsWorker> {
    return make_save_as_worker<SaveAsWordWorker>(std::move(req), _word_pandoc_options);
  });
}
