import QtQuick
import tw

// Short feedback at the bottom centre: fades in, stays, fades out. Border
// colour and icon follow the operation-result kind.
Rectangle {
    id: toast
    property int kind: 0
    property string title: ""
    property string message: ""
    readonly property color tint: Theme.kindColor(kind)

    function show(k, t, m) {
        kind = k
        title = t
        message = m
        seq.restart()
    }

    width: Math.max(280, Math.min(560, body.implicitWidth + 72))
    height: Math.max(56, body.implicitHeight + 24)
    radius: Theme.rMd
    color: Theme.cardHi
    border.width: 1
    border.color: tint
    opacity: 0
    visible: opacity > 0

    SequentialAnimation {
        id: seq
        NumberAnimation { target: toast; property: "opacity"; to: 1; duration: 160 }
        PauseAnimation { duration: 3400 }
        NumberAnimation { target: toast; property: "opacity"; to: 0; duration: 300 }
    }

    Icon {
        id: glyph
        anchors.left: parent.left
        anchors.leftMargin: 16
        anchors.verticalCenter: parent.verticalCenter
        name: Theme.kindIcon(toast.kind)
        color: toast.tint
        width: 20
        height: 20
    }
    Column {
        id: body
        anchors.left: glyph.right
        anchors.leftMargin: 12
        anchors.right: parent.right
        anchors.rightMargin: 16
        anchors.verticalCenter: parent.verticalCenter
        spacing: 2
        Text {
            objectName: "toastTitle"
            text: toast.title
            color: toast.tint
            font.family: Theme.font
            font.pixelSize: 13
            font.bold: true
        }
        Text {
            objectName: "toastMessage"
            width: Math.min(implicitWidth, 560 - 72)
            text: toast.message
            color: Theme.text
            wrapMode: Text.WordWrap
            font.family: Theme.font
            font.pixelSize: 13
        }
    }
    MouseArea {
        anchors.fill: parent
        onClicked: { seq.stop(); toast.opacity = 0 }
    }
}
