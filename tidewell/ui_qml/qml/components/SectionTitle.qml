import QtQuick
import tw

// Upper-case section caption inside pages.
Text {
    color: Theme.muted
    font.family: Theme.font
    font.pixelSize: 12
    font.bold: true
    font.letterSpacing: 1.6
    font.capitalization: Font.AllUppercase // one style, whatever case the page wrote
}
