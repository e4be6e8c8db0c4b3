#pragma once

class QLabel;
class QLineEdit;

// The floating caption of a card field on the login and PIN screens: small above the field while it has the
// focus or holds text, large over it at rest.
namespace caption {

// Focus in: the caption moves up (y 8, height 16) in the small style and the field takes the keyboard focus.
void focusIn(QLabel *caption, QLineEdit *field);

// Focus out: back over the field (y 16, height 24) in the large style, unless the field holds text.
void focusOut(QLabel *caption, const QLineEdit *field);

// After the field was emptied by the program: the caption goes back over it unless the field has the focus
// (no focus event would move it then).
void emptied(QLabel *caption, const QLineEdit *field);

} // namespace caption
