import QtQuick
import tw

// The first-run tour: three cards, each shown on the page it explains (the
// tour asks for that page as the card appears), in the corner where it hides
// nothing it explains; skipping or finishing reports `finished` once.
Item {
    id: tour
    property bool active: false
    property int step: 0
    property bool closed: false
    readonly property bool showing: active && !closed && step < 3
    signal goTo(int index)
    signal finished()

    readonly property var cards: [
        { title: "Adicione seus jogos", page: 2,
          body: "Em “+ Adicionar”, informe o nome e o executável (.exe) de cada jogo: o boost cobre só os jogos desta lista." },
        { title: "Aperte o INICIAR", page: 0,
          body: "Um toque no botão INICIAR liga a captura: medimos a rota direta contra os relays e o tráfego do jogo passa pelo caminho mais rápido." },
        { title: "Confira a prova", page: 0,
          body: "Cada sessão guarda a latência direta e a do relay lado a lado — você vê quantos ms economizou, sem precisar acreditar na gente." }
    ]

    visible: showing

    onShowingChanged: if (showing) goTo(cards[step].page)
    Component.onCompleted: if (showing) goTo(cards[step].page)

    function next() {
        if (step >= 2) {
            step = 3
            finish()
        } else {
            step += 1
            goTo(cards[step].page)
        }
    }
    function skip() {
        finish()
    }
    function finish() {
        if (closed) return
        closed = true
        finished()
    }

    Card {
        objectName: "tourCard"
        width: 360
        anchors.right: parent.right
        anchors.bottom: parent.bottom
        anchors.margins: 32
        highlight: true
        visible: tour.showing
        Column {
            width: 320
            spacing: 10
            Row {
                width: parent.width
                Text {
                    objectName: "tourCounter"
                    width: parent.width - skipText.width
                    text: (Math.min(tour.step, 2) + 1) + " / 3"
                    color: Theme.accent
                    font.family: Theme.font
                    font.pixelSize: 12
                    font.bold: true
                }
                Text {
                    id: skipText
                    objectName: "tourSkip"
                    text: "pular"
                    color: Theme.muted
                    font.family: Theme.font
                    font.pixelSize: 12
                    MouseArea {
                        anchors.fill: parent
                        cursorShape: Qt.PointingHandCursor
                        onClicked: tour.skip()
                    }
                }
            }
            Text {
                objectName: "tourTitle"
                text: tour.cards[Math.min(tour.step, 2)].title
                color: Theme.text
                font.family: Theme.font
                font.pixelSize: 18
                font.bold: true
            }
            Text {
                width: parent.width
                text: tour.cards[Math.min(tour.step, 2)].body
                color: Theme.muted
                wrapMode: Text.WordWrap
                font.family: Theme.font
                font.pixelSize: 13
            }
            GradientButton {
                objectName: "tourNext"
                text: tour.step >= 2 ? "Começar" : "Próximo"
                onClicked: tour.next()
            }
        }
    }
}
