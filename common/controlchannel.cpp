/*
 * Joins word and argument around one separator, so PERCENT and 42 give PERCENT|42.
 */
#include "controlchannel.h"

namespace channel {

QString message(QLatin1String word, const QString &argument)
{
    QString text;
    text.reserve(word.size() + 1 + argument.size());
    text += word;
    text += separator;
    text += argument;
    return text;
}

} // namespace channel
