import QtQuick
import tw

// Kicker line, page title and an optional subtitle.
Column {
    id: header
    width: parent ? parent.width : implicitWidth
    property string kicker: ""
    property string title: ""
    property string subtitle: ""
    spacing: 6

    Text {
        objectName: "pageKicker"
        text: parent.kicker
        visible: text !== ""
        color: Theme.accent
        font.family: Theme.font
        font.pixelSize: 12
        font.bold: true
        font.letterSpacing: 2
    }
    Text {
        objectName: "pageTitle"
        text: parent.title
        visible: text !== ""
        width: header.width
        wrapMode: Text.WordWrap // a long title takes a second line at the smallest window
        color: Theme.text
        font.family: Theme.font
        font.pixelSize: 30
        font.bold: true
    }
    Text {
        objectName: "pageSubtitle"
        text: parent.subtitle
        visible: text !== ""
        color: Theme.muted
        font.family: Theme.font
        font.pixelSize: 14
        width: Math.min(implicitWidth, 640)
        wrapMode: Text.WordWrap
    }
}
