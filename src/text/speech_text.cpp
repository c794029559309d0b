// The one step from a page's text to its speech text.
#include "text/speech_text.h"

#include "text/text_normalize.h"

namespace {

// One pass of the rules can leave work for another (a removal joins what it separated), so
// they run until the text stops changing, at most this often.
constexpr int SPEECH_RULE_PASSES = 4;

}  // namespace

SpeechText speech_text_of(const QString& page_text) {
  if (page_text.trimmed().isEmpty()) return SpeechText();
  QString speech = page_text;
  for (int pass = 0; pass < SPEECH_RULE_PASSES; ++pass) {
    QString next = normalize_text_for_edge_tts(speech);
    if (next == speech) break;
    speech = std::move(next);
  }
  return speech.trimmed().isEmpty() ? SpeechText() : SpeechText(speech);
}

SpeechText SpeechText::joined(const SpeechText& first, const SpeechText& second) {
  if (first.is_empty()) return second;
  if (second.is_empty()) return first;
  // One pass over the joint, as the two-page audio has always had it (a blank line after a
  // Chinese full stop becomes a second one, which a further pass would take away).
  return SpeechText(normalize_text_for_edge_tts(first._text + QStringLiteral("\n\n") + second._text));
}
