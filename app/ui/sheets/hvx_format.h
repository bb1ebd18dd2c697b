#pragma once
// The texts' formats carry "%@" (a text) and "%ld" (an integer) placeholders: each is filled
// with the next argument in order, whatever its kind; a placeholder without one is left out.

#include <QString>
#include <QStringList>

inline QString HVXFormat(const QString& format, const QStringList& args) {
  QString out;
  int next = 0;
  for (int i = 0; i < format.size(); ++i) {
    const bool text = format.mid(i, 2) == QLatin1String("%@");
    const bool number = format.mid(i, 3) == QLatin1String("%ld");
    if (!text && !number) {
      out += format[i];
      continue;
    }
    if (next < args.size()) out += args[next];
    ++next;
    i += text ? 1 : 2;
  }
  return out;
}
