// A page's text as the voice gets it: the speech rules are applied once, when it is made.
#pragma once

#include <QString>

class SpeechText {
 public:
  SpeechText() = default;  // nothing to say
  const QString& text() const { return _text; }
  bool is_empty() const { return _text.isEmpty(); }
  bool operator==(const SpeechText& o) const { return _text == o._text; }
  bool operator!=(const SpeechText& o) const { return _text != o._text; }
  // Two pages read as one: the first, a blank line, the second, the rules applied to the joint.
  static SpeechText joined(const SpeechText& first, const SpeechText& second);

 private:
  friend SpeechText speech_text_of(const QString& page_text);
  explicit SpeechText(QString text) : _text(std::move(text)) {}
  QString _text;
};

// What is said of a page's text (its text layer or its recognised text); empty when nothing
// on it can be said. The only way to make a SpeechText of one page.
SpeechText speech_text_of(const QString& page_text);
