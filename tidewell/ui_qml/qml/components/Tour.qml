import QtQuick
import tw

// The first-run tour: three cards, each can jump to its page; skipping or
// finishing reports `finished` once.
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
          body: "O Tidewell detecta os jogos das suas bibliotecas Steam, Epic e Riot. Se o seu não aparecer, informe o .exe dele na aba Jogos." },
        { title: "Aperte o INICIAR", page: 0,
          body: "Um toque no botão INICIAR liga a captura: medimos a rota direta contra os relays e o tráfego do jogo passa pelo caminho mais rápido." },
        { title: "Confira a prova", page: 0,
          body: "Cada sessão guarda a latência direta e a do relay lado a lado — você vê quantos ms economizou, sem precisar acreditar na gente." }
    ]

    visible: showing

    function next() {
        goTo(cards[step].page)
        if (step >= 2) {
            step = 3
            finish()
        } else {
            step += 1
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
