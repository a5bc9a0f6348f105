import QtQuick
import tw

// A rounded panel; children go into its padded content area.
Rectangle {
    id: card
    default property alias content: inner.data
    property int padding: 20
    property bool highlight: false
    radius: Theme.rMd
    color: highlight ? Theme.cardHi : Theme.card
    border.width: 1
    border.color: highlight ? Theme.borderHi : Theme.border
    implicitWidth: inner.childrenRect.width + 2 * padding
    implicitHeight: inner.childrenRect.height + 2 * padding

    Item {
        id: inner
        anchors.fill: parent
        anchors.margins: card.padding
    }
}
